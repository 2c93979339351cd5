// Who may use the routes of this package. The service listens on loopback, but a web page
// in the user's browser can still reach it: by DNS rebinding (a foreign Host) or by a
// cross-site request (a foreign Origin). Every route passes through these checks first.
// Every local user reaches the port too: the routes that program the data plane (tunnels,
// keys, policy groups) run only for a peer whose socket belongs to root or the agent's user,
// and those that change what the user sees or what the next login does also for the user at
// this machine's own seat, whom the tray client runs as.
#pragma once

#include <cstdint>
#include <string>

#include "common/http.h"

namespace dplanemgmt {

enum class RouteKind {
  kQuery,          // reads state: only the Host is checked
  kStateChanging,  // changes state: Host and Origin are checked, and the peer must be root, the
                   // agent's user or the seat's user
  kPreferences,    // GET reads, other methods change state (checked as kStateChanging)
  kDataPlane,      // programs the data plane: as kStateChanging, and the peer must be root or the agent's user
};

// The refusal of a data-plane route to a peer that is neither root nor the agent's user.
inline constexpr const char* kNotPermitted = "permission denied: only root may program the data plane";
inline constexpr const char* kPreferencesNotPermitted =
    "permission denied: only root or the user at this machine's seat may change the preferences";
inline constexpr const char* kSeatNotPermitted =
    "permission denied: only root or the user at this machine's seat may do this";
// Where the login manager keeps its session records (tests point it elsewhere).
void SetSeatSessionsDir(const std::string& dir);

// Whether the peer's socket belongs to root, the agent's user or a user with an active
// session at this machine's own seat; a peer whose owner cannot be told is refused. Refusals
// are logged a few times.
bool PeerIsAtThisMachine(const common::Request& r);

// Whether the request carries an Origin other than that of the service it came to: a page
// of another site sent it (a form, a script), or one whose origin the browser hides ("null").
// Such a request must not change state. A request without an Origin is not foreign.
bool ForeignOrigin(const common::Request& r);

// The port that an accepted Host names (the service port unless a test changes it).
void SetLocalServicePort(uint16_t port);

// True when the request may go on; otherwise the refusal (403) is written.
bool AllowLocalRequest(common::ResponseWriter& w, const common::Request& r, RouteKind kind);

// h behind AllowLocalRequest.
common::HandlerFunc Guarded(common::HandlerFunc h, RouteKind kind);

// Fills this package's rows of the local HTTP service's route table.
void RegisterRoutes();

}  // namespace dplanemgmt
