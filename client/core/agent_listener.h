// Who listens on the agent's loopback port. The port is above 1024, so while the agent is stopped
// any local user could listen there first and pose as the agent; the client trusts the port only
// while every socket listening on it for loopback callers belongs to root. The kernel's socket
// tables (/proc/net/tcp and /proc/net/tcp6, readable by every user) tell the owners.
//
// No Qt here: the table parser is fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agentlistener {

// The most read from each table. The kernel lists listening sockets before all others, so the
// listeners are within this bound on any machine with fewer than some twenty thousand of them.
inline constexpr size_t kMaxTableBytes = 4 * 1024 * 1024;

// Listening sockets on one port that take connections to 127.0.0.1 or ::1: bound to one of them,
// to 0.0.0.0, to :: or to ::ffff:127.0.0.1.
struct Listeners {
  size_t byOwner = 0;     // owned by the expected user
  size_t byOthers = 0;    // owned by anyone else
  uint32_t otherUid = 0;  // the owner of the first of those

  bool trusted() const { return byOwner > 0 && byOthers == 0; }
};

// Adds the listeners that one table's text (as /proc/net/tcp or /proc/net/tcp6 read it) shows
// on `port`. Lines that are not a socket's line (the header, a line cut short) count nothing.
void scanTable(std::string_view table, uint16_t port, uint32_t owner, Listeners* out);

// Reads both tables (at most kMaxTableBytes each) and scans them; a missing table adds nothing.
Listeners scanSystem(uint16_t port, uint32_t owner);

}  // namespace agentlistener
