/*
 * Keeps one route table for the process, guarded by a mutex, and builds the routers of the two
 * loopback services from it. Other code fills the empty rows through SetRouteHandler, and
 * BuildServiceRouter reads a copy of the table, so a handler set after the router is built does
 * not reach that router. Each service wraps its router in LocalServiceHandler. That wrapper
 * refuses with 403 any request whose Host fields, Host value or absolute target do not name a
 * loopback host on the port it arrived on, and first calls the refusal hook when the path would
 * have matched. startLocal raises the wait group, starts a Server and keeps it in a list that is
 * never freed.
 */
#include "common/service.h"

#include <cctype>
#include <memory>
#include <mutex>

#include "util/log.h"
#include "util/props.h"

namespace common {

namespace {

// Guards every read and write of Table(), because SetRouteHandler may run while routers are being
// built from it.
std::mutex g_tableMu;

// A function-local static, so the table exists on first use whatever order other files initialise
// in; no pattern appears twice.
std::vector<HttpMuxHandlers>& Table() {
  // Handlers of packages above this one are filled in through SetRouteHandler.
  static std::vector<HttpMuxHandlers> table = {
      {"/", rootHandler},
      {"/scaletest/login", nullptr},
      {"/scaletest/logout", nullptr},
      {"/localsvc/health-ping", nullptr},
      {"/login", nullptr},
      {"/logout", nullptr},
      {"/connect/logout", nullptr},
      {"/browserLogout", nullptr},
      {"/auth/login", nullptr},
      {"/auth/lidp/authuser", nullptr},
      {"/auth/error", nullptr},
      {"/policy", nullptr},
      {"/encr", nullptr},
      {"/debug/pprof/", PprofIndex},
      {"/debug/pprof/cmdline", PprofCmdline},
      {"/debug/pprof/profile", PprofProfile},
      {"/debug/pprof/symbol", PprofSymbol},
      {"/debug/pprof/trace", PprofTrace},
      {"/oper/query/overlayRoutes", nullptr},
      {"/oper/query/tunnels", nullptr},
      {"/oper/query/version", nullptr},
      {"/oper/query/status", nullptr},
      {"/oper/preferences", nullptr},
      {"/oper/messages", nullptr},
      {"/oper/clear-messages", nullptr},
  };
  return table;
}

// Reads the row at call time, so BuildIdpRouter gets null for a row nobody has filled yet, the
// same as for an unknown pattern.
HandlerFunc RowHandler(std::string_view pattern) {
  std::lock_guard<std::mutex> lk(g_tableMu);
  for (const auto& row : Table()) {
    if (row.pattern == pattern) return row.handler;
  }
  return nullptr;
}

// The running services live as long as the process; never destroyed, so that exit does
// not wait for connections in progress.
std::mutex g_servicesMu;
std::vector<Server*>* g_services = new std::vector<Server*>;

// Lowers ASCII letters only; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::mutex g_hookMu;
// Copied out under g_hookMu before each call, so a hook may replace itself without deadlocking.
std::function<void(const Request&)> g_hostRefused;

// A request whose target names its host ("http://host:port/path") is for that host, whatever
// its Host field says; true when the target does not, or names the service itself.
bool TargetHostIsOwn(std::string_view target, uint16_t port) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || Lower(target.substr(0, scheme.size())) != scheme) continue;
    target.remove_prefix(scheme.size());
    return IsOwnHost(target.substr(0, target.find_first_of("/?#")), port);
  }
  return true;
}

// The server is released into g_services only after Start succeeds; on failure the unique_ptr
// frees it.
void startLocal(const char* spawnFormat, uint16_t port, ServerOptions opts, Router router, util::WaitGroup& wg) {
  std::string portText = ":" + std::to_string(port);
  wg.Add(1);
  LOG_INFOF(spawnFormat, portText);
  auto srv = std::make_unique<Server>(std::move(opts), LocalServiceHandler(std::move(router)));
  std::string err = srv->Start();
  if (!err.empty()) {
    LOG_FATAL("ListenAndServe (", port, ") Error: ", err);
    return;
  }
  std::lock_guard<std::mutex> lk(g_servicesMu);
  g_services->push_back(srv.release());
}

}  // namespace

// Returns a copy under the lock, so callers iterate without holding g_tableMu.
std::vector<HttpMuxHandlers> httpHandlers() {
  std::lock_guard<std::mutex> lk(g_tableMu);
  return Table();
}

bool SetRouteHandler(std::string_view pattern, HandlerFunc h) {
  std::lock_guard<std::mutex> lk(g_tableMu);
  for (auto& row : Table()) {
    if (row.pattern == pattern) {
      row.handler = std::move(h);
      return true;
    }
  }
  return false;
}

void rootHandler(ResponseWriter& w, Request&) { w.Write("RootHandler\n"); }

bool IsOwnHost(std::string_view host, uint16_t port) {
  if (port == 0 || host.size() > 64) return false;
  std::string h = Lower(host);
  std::string p = ":" + std::to_string(port);
  return h == "localhost" + p || h == "127.0.0.1" + p || h == "[::1]" + p;
}

void SetHostRefusedHook(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> lk(g_hookMu);
  g_hostRefused = std::move(hook);
}

HandlerFunc LocalServiceHandler(Router router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) {
    size_t hosts = 0;
    // Counts Host fields in any letter case, so a request with none or with two is refused even if
    // one would pass.
    for (const auto& [k, v] : r.header.Fields()) hosts += Lower(k) == "host" ? 1 : 0;
    if (hosts != 1 || !IsOwnHost(r.header.Get("Host"), r.localPort) || !TargetHostIsOwn(r.target, r.localPort)) {
      // Only paths the router matches reach the hook, so refused requests for unknown paths are
      // not reported.
      if (router.Match(r.path)) {
        std::function<void(const Request&)> hook;
        {
          std::lock_guard<std::mutex> lk(g_hookMu);
          hook = g_hostRefused;
        }
        if (hook) hook(r);
      }
      // Plain text with nosniff, so a browser will not read the refusal body as another type.
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(403);
      w.Write("invalid Host header\n");
      return;
    }
    router.ServeHTTP(w, r);
  };
}

Router BuildServiceRouter() {
  Router r;
  for (auto& row : httpHandlers()) r.Handle(row.pattern, row.handler);
  return r;
}

Router BuildIdpRouter() {
  Router r;
  r.Handle("/auth/lidp/authuser", RowHandler("/auth/lidp/authuser"));
  r.Handle("/logout", RowHandler("/logout"));
  r.Handle("/debug/pprof/cmdline", PprofCmdline);
  r.Handle("/debug/pprof/profile", PprofProfile);
  r.Handle("/debug/pprof/symbol", PprofSymbol);
  r.Handle("/debug/pprof/trace", PprofTrace);
  // Only the index is registered through HandleSubtree; the other four profiling paths are single
  // routes.
  r.HandleSubtree("/debug/pprof/", PprofIndex);
  return r;
}

ServerOptions LocalServiceOptions(uint16_t port) {
  ServerOptions o;
  // Both loopback addresses and nothing else, on the given port.
  o.addresses = {"127.0.0.1", "::1"};
  o.port = port;
  return o;
}

void StartService(util::WaitGroup& wg) {
  startLocal("Spawning CEA Service at port %s", kServicePort, LocalServiceOptions(kServicePort), BuildServiceRouter(),
             wg);
}

void StartIdpService(util::WaitGroup& wg) {
  ServerOptions opts = LocalServiceOptions(kIdpServicePort);
  // The identity is loaded before startLocal, so a failure here is fatal before the wait group is
  // raised.
  TlsIdentity id = LoadIdpIdentity(util::GetAppDataDir());
  if (!id.error.empty()) {
    LOG_FATAL("ListenAndServe (", kIdpServicePort, ") Error: ", id.error);
    return;
  }
  opts.certPem = std::move(id.certPem);
  opts.keyPem = std::move(id.keyPem);
  startLocal("Spawning CEA local IDP Service at port %s", kIdpServicePort, std::move(opts), BuildIdpRouter(), wg);
}

}  // namespace common
