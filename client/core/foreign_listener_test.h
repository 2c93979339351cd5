// A listener that belongs to another user: a child process takes the user's uid, then listens on
// a loopback address and answers every connection with a canned reply. Needs root (setuid).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

// 127.0.0.1 or ::1 with the port; returns the address's length.
inline socklen_t loopbackAddress(bool ipv6, uint16_t port, sockaddr_storage* a) {
  *a = {};
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(*a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    return sizeof a6;
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(*a);
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a4.sin_port = htons(port);
  return sizeof a4;
}

inline uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

class ForeignListener {
 public:
  static constexpr uint32_t kNobody = 65534;

  ForeignListener() = default;
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() { stop(); }

  // Listens as `uid` on 127.0.0.1 (or ::1) at `port` (0: any free one). False when the child
  // could not listen.
  bool start(uint32_t uid, bool ipv6, uint16_t port, std::string reply) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only calls that are safe after fork() in a threaded process.
      // The parent's descriptors (its own listeners and connections) stay with the parent.
      if (::dup2(ready[1], 3) != 3) ::_exit(1);
      ::close_range(4, ~0u, 0);
      ready[1] = 3;
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage a{};
      socklen_t len = loopbackAddress(ipv6, port, &a);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(1);
      const uint16_t bound =
          ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
      if (::write(ready[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    }
    ::close(ready[1]);
    uint16_t bound = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &bound, sizeof bound);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != sizeof bound) {
      stop();
      return false;
    }
    port_ = bound;
    return true;
  }

  uint16_t port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
