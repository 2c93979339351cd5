#include "dplanemgmt/access.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "common/service.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/rest.h"
#include "util/log.h"

namespace dplanemgmt {

namespace {

std::atomic<uint16_t> servicePort{common::kServicePort};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsOwnHost(const std::string& host) {
  std::string p = ":" + std::to_string(servicePort.load());
  std::string h = Lower(host);
  return h == "localhost" + p || h == "127.0.0.1" + p || h == "[::1]" + p;
}

bool IsOwnOrigin(const std::string& origin) {
  std::string p = ":" + std::to_string(servicePort.load());
  std::string o = Lower(origin);
  return o == "http://localhost" + p || o == "http://127.0.0.1" + p || o == "http://[::1]" + p;
}

}  // namespace

void SetLocalServicePort(uint16_t port) { servicePort.store(port); }

bool AllowLocalRequest(common::ResponseWriter& w, const common::Request& r, RouteKind kind) {
  if (!IsOwnHost(r.header.Get("Host"))) {
    WriteError(w, "invalid Host header", 403);
    return false;
  }
  bool changes = kind == RouteKind::kStateChanging || (kind == RouteKind::kPreferences && r.method != "GET");
  if (changes && r.header.Has("Origin") && !IsOwnOrigin(r.header.Get("Origin"))) {
    WriteError(w, "cross-origin request refused", 403);
    return false;
  }
  return true;
}

common::HandlerFunc Guarded(common::HandlerFunc h, RouteKind kind) {
  return [h = std::move(h), kind](common::ResponseWriter& w, common::Request& r) {
    if (AllowLocalRequest(w, r, kind)) h(w, r);
  };
}

void RegisterRoutes() {
  struct Row {
    const char* path;
    common::HandlerFunc h;
    RouteKind kind;
  };
  const Row rows[] = {
      {"/policy", PolicyHandler, RouteKind::kStateChanging},
      {"/encr", TunnelHandler, RouteKind::kStateChanging},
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
}

}  // namespace dplanemgmt
