// Who may use the routes of this package. The service listens on loopback, but a web page
// in the user's browser can still reach it: by DNS rebinding (a foreign Host) or by a
// cross-site request (a foreign Origin). Every route passes through these checks first.
#pragma once

#include <cstdint>
#include <string>

#include "common/http.h"

namespace dplanemgmt {

enum class RouteKind {
  kQuery,          // reads state: only the Host is checked
  kStateChanging,  // changes state: Host and Origin are checked
  kPreferences,    // GET reads, other methods change state
};

// The port that an accepted Host names (the service port unless a test changes it).
void SetLocalServicePort(uint16_t port);

// True when the request may go on; otherwise the refusal (403) is written.
bool AllowLocalRequest(common::ResponseWriter& w, const common::Request& r, RouteKind kind);

// h behind AllowLocalRequest.
common::HandlerFunc Guarded(common::HandlerFunc h, RouteKind kind);

// Fills this package's rows of the local HTTP service's route table.
void RegisterRoutes();

}  // namespace dplanemgmt
