#include "util/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace util {

namespace {

bool Ends(int fd, sockaddr_storage* self, sockaddr_storage* peer) {
  socklen_t selfLen = sizeof *self, peerLen = sizeof *peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(self), &selfLen) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peerLen) == 0 && self->ss_family == peer->ss_family &&
         (self->ss_family == AF_INET || self->ss_family == AF_INET6);
}

// An address and port as the kernel's table shows them: the address's 32-bit words in hex as
// they lie in memory, ":", the port in hex.
std::string ProcAddress(const sockaddr_storage& a) {
  char out[64];
  if (a.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
    uint32_t w;
    std::memcpy(&w, &a4.sin_addr, sizeof w);
    std::snprintf(out, sizeof out, "%08X:%04X", w, ntohs(a4.sin_port));
  } else {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t w[4];
    std::memcpy(w, &a6.sin6_addr, sizeof w);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a6.sin6_port));
  }
  return out;
}

}  // namespace

bool LocalPeerUidFromProc(int fd, uint32_t* uid) {
  sockaddr_storage self{}, peer{};
  if (!Ends(fd, &self, &peer)) return false;
  std::FILE* f = std::fopen(self.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (!f) return false;
  const std::string want = ProcAddress(peer), far = ProcAddress(self);
  bool found = false;
  char line[512];
  char local[64], remote[64];
  unsigned long owner = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    // "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", local, remote, &owner) == 3 && want == local &&
        far == remote) {
      *uid = static_cast<uint32_t>(owner);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

bool LocalPeerUid(int fd, uint32_t* uid) {
  sockaddr_storage self{}, peer{};
  if (!Ends(fd, &self, &peer)) return false;
  // The peer's socket is the one whose own end is our peer's address and whose far end is ours.
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } q{};
  q.nh.nlmsg_len = sizeof q;
  q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nh.nlmsg_flags = NLM_F_REQUEST;
  q.nh.nlmsg_seq = 1;
  q.req.sdiag_family = static_cast<uint8_t>(self.ss_family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (self.ss_family == AF_INET) {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(self);
    const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
    q.req.id.idiag_sport = p4.sin_port;
    q.req.id.idiag_dport = s4.sin_port;
    std::memcpy(q.req.id.idiag_src, &p4.sin_addr, sizeof p4.sin_addr);
    std::memcpy(q.req.id.idiag_dst, &s4.sin_addr, sizeof s4.sin_addr);
  } else {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(self);
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    q.req.id.idiag_sport = p6.sin6_port;
    q.req.id.idiag_dport = s6.sin6_port;
    std::memcpy(q.req.id.idiag_src, &p6.sin6_addr, sizeof p6.sin6_addr);
    std::memcpy(q.req.id.idiag_dst, &s6.sin6_addr, sizeof s6.sin6_addr);
  }
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return LocalPeerUidFromProc(fd, uid);
  timeval tv{1, 0};  // the kernel answers at once; this only keeps a broken one from holding a call
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof q)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must be the socket asked for, not merely one the kernel found.
      if (m->id.idiag_sport != q.req.id.idiag_sport || m->id.idiag_dport != q.req.id.idiag_dport) break;
      *uid = m->idiag_uid;
      found = true;
      break;
    }
  }
  ::close(nl);
  // Without the kernel's socket query (its module not loaded, say), its text table tells.
  return found || LocalPeerUidFromProc(fd, uid);
}

bool MayChangeAgent(uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

bool IsActiveSeatUser(uint32_t uid, const std::string& sessionsDir) {
  // The records are the login manager's own (root's folder); still, only so many files and
  // so much of each are read.
  constexpr int kMaxSessions = 1024;
  constexpr std::streamsize kMaxRecordBytes = 64 * 1024;
  const std::string want = std::to_string(uid);
  std::error_code ec;
  std::filesystem::directory_iterator it(sessionsDir, ec), end;
  for (int files = 0; !ec && it != end && files < kMaxSessions; it.increment(ec), ++files) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string record(static_cast<size_t>(kMaxRecordBytes), '\0');
    in.read(record.data(), kMaxRecordBytes);
    record.resize(static_cast<size_t>(in.gcount()));
    std::string user, seat, active, remote;
    for (std::string_view rest = record; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "UID")
        user = value;
      else if (key == "SEAT")
        seat = value;
      else if (key == "ACTIVE")
        active = value;
      else if (key == "REMOTE")
        remote = value;
    }
    if (user == want && !seat.empty() && active == "1" && remote != "1") return true;
  }
  return false;
}

}  // namespace util
