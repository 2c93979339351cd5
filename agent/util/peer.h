// Who is at the other end of a loopback TCP connection. The local ports (the HTTP API and
// the diagnostic shell) listen on loopback only, but every local user reaches them: what
// changes the agent is run only for a peer whose socket belongs to root or to the agent's
// own user.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// The user owning the local TCP peer of the connected socket fd (the kernel's socket query,
// else its table in /proc); false when it cannot be told.
bool LocalPeerUid(int fd, uint32_t* uid);
// The same from /proc alone.
bool LocalPeerUidFromProc(int fd, uint32_t* uid);
// Whether a peer of that user may change the agent: root or the agent's own user.
bool MayChangeAgent(uint32_t uid);
// Whether uid has an active session at one of this machine's own seats (its screen and
// keyboard, not a remote login), by the login manager's session records in sessionsDir
// (one file per session, KEY=value lines); false where there are none.
bool IsActiveSeatUser(uint32_t uid, const std::string& sessionsDir = "/run/systemd/sessions");

}  // namespace util
