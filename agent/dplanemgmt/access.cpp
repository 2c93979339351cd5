#include "dplanemgmt/access.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/service.h"
#include "dplane/log_limit.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/rest.h"
#include "util/log.h"
#include "util/peer.h"

namespace dplanemgmt {

namespace {

std::atomic<uint16_t> servicePort{common::kServicePort};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsOwnHost(const std::string& host) { return common::IsOwnHost(host, servicePort.load()); }

// The counter a request to path counts in whatever becomes of it; -1 for none.
int RouteCounter(std::string_view path, std::string_view method) {
  static constexpr std::pair<std::string_view, int> kAnyMethod[] = {
      {"/oper/query/overlayRoutes", mgmtUIqueryOverlayRoutes},
      {"/oper/query/tunnels", mgmtUIqueryTunnelStats},
      {"/oper/query/version", mgmtUIqueryVersion},
      {"/oper/query/status", mgmtUIqueryStatus},
      {"/oper/messages", mgmtUIqueryGetAllMessages},
      {"/oper/clear-messages", mgmtUIpostClearMessages},
  };
  for (const auto& [p, c] : kAnyMethod)
    if (p == path) return c;
  if (path == "/oper/preferences") {
    if (method == "GET") return mgmtUIGetRestPreferences;
    if (method == "POST") return mgmtUIPostRestPreferences;
    if (method == "DELETE") return mgmtUIDeleteRestPreferences;
  }
  return -1;
}

// A refused request still counts in its route's counter, as the handler would have
// counted it first thing.
void CountRefused(const common::Request& r) {
  if (int c = RouteCounter(r.path, r.method); c >= 0) CntrIncrement(c);
}

// Any local account can repeat a refused request at will: of each kind of refusal a few
// lines a minute reach the log, the next one says how many were left out.
dplane::LogLimiter g_otherUsers(5, std::chrono::minutes(1)), g_unknownPeers(5, std::chrono::minutes(1)),
    g_notAtSeat(5, std::chrono::minutes(1));

// The user owning the peer's socket; false (logged a few times) when it cannot be told.
bool PeerUid(const common::Request& r, uint32_t* uid) {
  if (util::LocalPeerUid(r.fd, uid)) return true;
  if (uint64_t n = g_unknownPeers.Admit())
    LOG_WARN("Refused ", r.path, ": the peer's user cannot be told", dplane::Suppressed(n));
  return false;
}

// Whether the peer's socket belongs to root or the agent's own user; a peer whose owner
// cannot be told is refused.
bool PeerMayChangeAgent(const common::Request& r) {
  uint32_t uid = 0;
  if (!PeerUid(r, &uid)) return false;
  if (util::MayChangeAgent(uid)) return true;
  if (uint64_t n = g_otherUsers.Admit())
    LOG_WARN("Refused ", r.path, ": the peer's user ", uid, " is neither root nor the agent's user",
             dplane::Suppressed(n));
  return false;
}

std::mutex g_seatDirMu;
std::string g_seatDir = "/run/systemd/sessions";  // guarded by g_seatDirMu

// The origin of the service the request came to: its pages, and nothing else, may change
// state through it. The TLS callback service's pages are https ones on its own port.
bool IsOwnOrigin(const std::string& origin, uint16_t localPort) {
  const bool tls = localPort == common::kIdpServicePort;
  const std::string scheme = tls ? "https://" : "http://";
  std::string o = Lower(origin);
  if (o.compare(0, scheme.size(), scheme) != 0) return false;
  return common::IsOwnHost(std::string_view(o).substr(scheme.size()),
                           tls ? common::kIdpServicePort : servicePort.load());
}

}  // namespace

bool ForeignOrigin(const common::Request& r) {
  return r.header.Has("Origin") && !IsOwnOrigin(r.header.Get("Origin"), r.localPort);
}

void SetLocalServicePort(uint16_t port) { servicePort.store(port); }

// Changing the preferences (the cloud the next login enrols with), clearing the messages,
// starting and ending the session and opening pages in the browser are for root, the agent's
// user and the user at this machine's own seat; not for every local account.
bool PeerIsAtThisMachine(const common::Request& r) {
  uint32_t uid = 0;
  if (!PeerUid(r, &uid)) return false;
  if (util::MayChangeAgent(uid)) return true;
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(g_seatDirMu);
    dir = g_seatDir;
  }
  if (util::IsActiveSeatUser(uid, dir)) return true;
  if (uint64_t n = g_notAtSeat.Admit())
    LOG_WARN("Refused ", r.method, " ", r.path, ": the peer's user ", uid,
             " has no active session at this machine's seat", dplane::Suppressed(n));
  return false;
}

void SetSeatSessionsDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_seatDirMu);
  g_seatDir = dir;
}

bool AllowLocalRequest(common::ResponseWriter& w, const common::Request& r, RouteKind kind) {
  if (!IsOwnHost(r.header.Get("Host"))) {
    WriteError(w, "invalid Host header", 403);
    return false;
  }
  bool changes = kind == RouteKind::kStateChanging || kind == RouteKind::kDataPlane ||
                 (kind == RouteKind::kPreferences && r.method != "GET");
  if (changes && ForeignOrigin(r)) {
    WriteError(w, "cross-origin request refused", 403);
    return false;
  }
  if (kind == RouteKind::kDataPlane && !PeerMayChangeAgent(r)) {
    WriteError(w, kNotPermitted, 403);
    return false;
  }
  if ((kind == RouteKind::kStateChanging || (kind == RouteKind::kPreferences && changes)) && !PeerIsAtThisMachine(r)) {
    WriteError(w, kind == RouteKind::kPreferences ? kPreferencesNotPermitted : kSeatNotPermitted, 403);
    return false;
  }
  return true;
}

common::HandlerFunc Guarded(common::HandlerFunc h, RouteKind kind) {
  return [h = std::move(h), kind](common::ResponseWriter& w, common::Request& r) {
    if (AllowLocalRequest(w, r, kind)) {
      h(w, r);
    } else {
      CountRefused(r);
    }
  };
}

void RegisterRoutes() {
  struct Row {
    const char* path;
    common::HandlerFunc h;
    RouteKind kind;
  };
  const Row rows[] = {
      {"/policy", PolicyHandler, RouteKind::kDataPlane},
      {"/encr", TunnelHandler, RouteKind::kDataPlane},
      {"/oper/query/overlayRoutes", RestOverlayHandler, RouteKind::kQuery},
      {"/oper/query/tunnels", RestTunnelHandler, RouteKind::kQuery},
      {"/oper/query/version", RestVersionHandler, RouteKind::kQuery},
      {"/oper/query/status", RestStatusHandler, RouteKind::kQuery},
      {"/oper/preferences", RestPreferences, RouteKind::kPreferences},
      {"/oper/messages", GetAllMessages, RouteKind::kQuery},
      {"/oper/clear-messages", RestClearMessages, RouteKind::kStateChanging},
  };
  for (const auto& row : rows) {
    if (!common::SetRouteHandler(row.path, Guarded(row.h, row.kind))) LOG_ERROR("No route row for ", row.path);
  }
  // The local service refuses a foreign Host before any route runs.
  common::SetHostRefusedHook(CountRefused);
}

}  // namespace dplanemgmt
