/*
 * Talks to the local scanning daemon over a Unix stream socket and turns its replies into result
 * records. Ping, Version and Scan each build one null-terminated command and hand it to Request,
 * which opens a fresh connection, checks the peer's uid, sends the command and reads the reply
 * under one overall deadline. Ping and Version expect a single record ending at its null, while
 * Scan reads until the daemon closes and passes the bytes to ParseClamdReply, which splits records
 * at the separator and hands each to ParseRecord. ClamdOptionsFromEnvironment builds the options,
 * including the uid trusted besides root.
 */
#include "dplane/clamd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dplane {

namespace {

// Peels the status off the end, then splits the rest into path and description; a record ending in
// neither status keeps its whole text as the description.
ClamdResult ParseRecord(std::string_view rec, std::string_view sentPath) {
  ClamdResult r;
  std::string_view rest = rec;
  auto endsWith = [&rest](std::string_view s) {
    return rest.size() >= s.size() && rest.substr(rest.size() - s.size()) == s;
  };
  // Example: "/d/f: OK" gives path "/d/f", an empty description and status "OK".
  if (endsWith(": OK")) {
    r.status = "OK";
    r.path = rest.substr(0, rest.size() - 4);
    return r;
  }
  if (endsWith(" FOUND")) {
    r.status = "FOUND";
    rest.remove_suffix(6);
  } else if (endsWith(" ERROR")) {
    r.status = "ERROR";
    rest.remove_suffix(6);
  } else {
    // "UNKNOWN COMMAND", "PONG" and the like: no path, no status.
    r.description = rest;
    return r;
  }
  size_t split = std::string_view::npos;
  // When the record starts with the path that was sent and then ": ", the split sits right after
  // that path, so a path holding ": " stays whole.
  if (!sentPath.empty() && rest.size() >= sentPath.size() + 2 && rest.substr(0, sentPath.size()) == sentPath &&
      rest.substr(sentPath.size(), 2) == ": ") {
    split = sentPath.size();
  } else if (r.status == "FOUND") {
    // Example: "/d/p: q: Eicar-Sig FOUND" splits at the last ": ", giving path "/d/p: q".
    split = rest.rfind(": ");  // virus names hold no ": "
  } else {
    split = rest.find(": ");  // error texts may
  }
  if (split == std::string_view::npos) {
    r.description = rest;
  } else {
    r.path = rest.substr(0, split);
    r.description = rest.substr(split + 2);
  }
  return r;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::vector<ClamdResult> ParseClamdReply(std::string_view reply, char sep, std::string_view sentPath) {
  std::vector<ClamdResult> out;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find(sep, pos);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view rec = reply.substr(pos, end - pos);
    // Steps past the separator; after the last record this goes beyond the size and ends the loop.
    pos = end + 1;
    if (sep == '\n' && !rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
    // Empty records, such as a trailing "\n\n", yield no result.
    if (rec.empty()) continue;
    out.push_back(ParseRecord(rec, sentPath));
  }
  return out;
}

std::string ClamdClient::Request(const std::string& command, std::chrono::milliseconds timeout, bool untilClose,
                                 std::string* reply) {
  reply->clear();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must be strictly less than sun_path so the zeroed address keeps a terminating null.
  if (opts_.socketPath.empty() || opts_.socketPath.size() >= sizeof addr.sun_path)
    return "clamd socket path unusable: " + opts_.socketPath;
  std::memcpy(addr.sun_path, opts_.socketPath.data(), opts_.socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{};
  // Example: 1500 ms gives 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // Unix stream connect and both directions honour these, so no step waits for ever.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return Errno(("dial unix " + opts_.socketPath).c_str());
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return Errno("SO_PEERCRED");
  // Only root or the configured daemon uid may serve the socket; anyone else's reply is refused
  // before the command is sent.
  if (cred.uid != 0 && cred.uid != opts_.daemonUid)
    return "clamd socket " + opts_.socketPath + " is served by uid " + std::to_string(cred.uid) +
           ", neither root nor the daemon's user: not trusted";
  size_t off = 0;
  while (off < command.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, command.data() + off, command.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send to clamd");
    }
    off += static_cast<size_t>(n);
  }
  // The time-out holds for the whole reply: a daemon that sends a byte now and then would
  // otherwise hold the scanning thread for as long as it likes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "clamd reply timed out";
    pollfd p{fd, POLLIN, 0};
    // The remaining time is truncated to milliseconds, so one is added so the wait reaches the
    // deadline; the value is clamped to the int that poll takes.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return "clamd reply timed out";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return "clamd reply timed out";
      return Errno("read from clamd");
    }
    if (n == 0) break;
    // Checked before appending, so the reply never grows past kClamdMaxReply.
    if (reply->size() + static_cast<size_t>(n) > kClamdMaxReply) return "clamd reply too long";
    reply->append(buf, static_cast<size_t>(n));
    // Every record ends in a null, so a read may end in one with more records to come: a
    // reply of many records ends only when the daemon closes. A one-record reply ends at
    // its null.
    if (!untilClose && reply->back() == '\0') break;
  }
  if (reply->empty()) return "clamd closed the connection without a reply";
  return "";
}

std::string ClamdClient::Ping() {
  std::string reply;
  // The length 6 keeps the terminating null in the command.
  std::string err = Request(std::string("zPING", 6), opts_.timeout, false, &reply);
  if (!err.empty()) return err;
  // The reply must be exactly "PONG" and its null; anything else is shown up to its first null.
  if (reply != std::string("PONG", 5)) return "invalid response, got " + reply.substr(0, reply.find('\0'));
  return "";
}

std::string ClamdClient::Version(std::string* version) {
  std::string reply;
  std::string err = Request(std::string("zVERSION", 9), opts_.timeout, false, &reply);
  if (!err.empty()) return err;
  if (version) *version = reply.substr(0, reply.find('\0'));
  return "";
}

std::string ClamdClient::Scan(const std::string& absPath, std::vector<ClamdResult>* results) {
  // A null inside the path would end the command early and scan a different path.
  if (absPath.find('\0') != std::string::npos) return "path holds a null byte";
  std::string reply;
  std::string cmd = "zSCAN " + absPath;
  cmd.push_back('\0');
  std::string err = Request(cmd, opts_.scanTimeout, true, &reply);
  if (!err.empty()) return err;
  if (results) *results = ParseClamdReply(reply, '\0', absPath);
  return "";
}

ClamdClient::Options ClamdOptionsFromEnvironment() {
  ClamdClient::Options o;
  if (const char* s = std::getenv("CEA_CLAMD_SOCKET"); s && *s) o.socketPath = s;
  const char* user = std::getenv("CEA_CLAMD_USER");
  if (!user || !*user) user = kClamdUserDefault;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // An unknown user leaves root as the only trusted peer.
  if (::getpwnam_r(user, &pw, buf, sizeof buf, &found) == 0 && found) o.daemonUid = found->pw_uid;
  return o;
}

}  // namespace dplane
