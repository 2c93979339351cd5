// Who may use the routes of this package. The service listens on loopback, but a web page
// in the user's browser can still reach it: by DNS rebinding (a foreign Host) or by a
// cross-site request (a foreign Origin). Every route passes through these checks first.
// Every local user reaches the port too: the routes that program the data plane (tunnels,
// keys, policy groups) run only for a peer whose socket belongs to root or the agent's user.
#pragma once

#include <cstdint>
#include <string>

#include "common/http.h"

namespace dplanemgmt {

enum class RouteKind {
  kQuery,          // reads state: only the Host is checked
  kStateChanging,  // changes state: Host and Origin are checked
  kPreferences,    // GET reads, other methods change state
  kDataPlane,      // programs the data plane: as kStateChanging, and the peer must be root or the agent's user
};

// The refusal of a data-plane route to a peer that is neither root nor the agent's user.
inline constexpr const char* kNotPermitted = "permission denied: only root may program the data plane";
inline constexpr const char* kPreferencesNotPermitted =
    "permission denied: only root or the user at this machine's seat may change the preferences";
// Where the login manager keeps its session records (tests point it elsewhere).
void SetSeatSessionsDir(const std::string& dir);

// The port that an accepted Host names (the service port unless a test changes it).
void SetLocalServicePort(uint16_t port);

// True when the request may go on; otherwise the refusal (403) is written.
bool AllowLocalRequest(common::ResponseWriter& w, const common::Request& r, RouteKind kind);

// h behind AllowLocalRequest.
common::HandlerFunc Guarded(common::HandlerFunc h, RouteKind kind);

// Fills this package's rows of the local HTTP service's route table.
void RegisterRoutes();

}  // namespace dplanemgmt
