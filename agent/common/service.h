// The local HTTP service (port 9091) and the local TLS callback service (port 9092),
// and the route table of the local HTTP service.
//
// Both services listen on the loopback addresses only (127.0.0.1 and ::1). The route
// table names handlers of packages above this one; those rows start empty and their
// packages fill them with SetRouteHandler during initialisation, before StartService
// copies the table into its router. An empty row answers like an unknown path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/router.h"
#include "common/server.h"
#include "util/waitgroup.h"

namespace common {

inline constexpr uint16_t kServicePort = 9091;
inline constexpr uint16_t kIdpServicePort = 9092;

// One route: exact path and its handler.
struct HttpMuxHandlers {
  std::string pattern;
  HandlerFunc handler;
};

// A copy of the route table, 25 rows in their fixed order.
std::vector<HttpMuxHandlers> httpHandlers();
// Fills the row of pattern; false when no row has that path.
bool SetRouteHandler(std::string_view pattern, HandlerFunc h);

// "/": 200 "RootHandler\n" for any method.
void rootHandler(ResponseWriter& w, Request& r);

// The Host of a request to one of these services: "localhost", "127.0.0.1" or "[::1]"
// (the name in any letter case) with ":" and the service's own port, exactly. A web page
// of another site that reaches the service through the browser (DNS rebinding) names its
// own host here.
bool IsOwnHost(std::string_view host, uint16_t port);

// What a local service runs for every request: requests whose Host is not the service's
// own (one Host field, IsOwnHost with the port the request came in on) are answered 403;
// the rest go to the router.
HandlerFunc LocalServiceHandler(Router router);
// Called for a request refused by the Host check whose path a route of its service
// matches, before the refusal (the management counters count such requests too). Set
// once during start-up.
void SetHostRefusedHook(std::function<void(const Request&)> hook);

// The router of port 9091: every row of the table, exact paths, any method.
Router BuildServiceRouter();
// The router of port 9092: "/auth/lidp/authuser" and "/logout" (the handlers of those
// rows of the table) and the profiling pages under "/debug/pprof/".
Router BuildIdpRouter();

// The settings both services share, on the given port.
ServerOptions LocalServiceOptions(uint16_t port);

// Starts the local HTTP service on port 9091 and returns. Raises wg by one for the life
// of the service. A listener that cannot start is fatal (status 1).
void StartService(util::WaitGroup& wg);
// Starts the TLS callback service on port 9092 with the identity of LoadIdpIdentity.
void StartIdpService(util::WaitGroup& wg);

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  std::string error;  // empty on success
};
// The TLS service's certificate and key: the files named by the properties "idpCertFile"
// and "idpKeyFile" when set, otherwise "localhost-cert.pem" and "localhost-key.pem" in
// dir, created (self-signed for localhost, key mode 0600) when missing, unreadable or expired.
TlsIdentity LoadIdpIdentity(const std::string& dir);
// A new self-signed certificate for localhost, 127.0.0.1 and ::1 with its RSA key.
TlsIdentity MakeSelfSignedLocalhost();

// Stand-ins for the runtime profiling pages.
void PprofIndex(ResponseWriter& w, Request& r);
void PprofCmdline(ResponseWriter& w, Request& r);
void PprofProfile(ResponseWriter& w, Request& r);
void PprofSymbol(ResponseWriter& w, Request& r);
void PprofTrace(ResponseWriter& w, Request& r);

}  // namespace common
