#include "dplane/tunnel_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace dplane {

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int PosixDial(const std::string& remoteIp, uint16_t remotePort, uint16_t localPort, std::string* err) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(remotePort);
  if (inet_pton(AF_INET, remoteIp.c_str(), &remote.sin_addr) != 1) {
    *err = "invalid remote address " + remoteIp;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Errno("socket");
    return -1;
  }
  // Every tunnel socket binds the same local port; each is connected to its own endpoint,
  // so the kernel hands each arriving datagram to the socket of the tunnel it belongs to.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Room for bursts: a full socket buffer drops datagrams silently.
  int bufSize = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(localPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *err = Errno("bind");
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    *err = Errno("connect");
    close(fd);
    return -1;
  }
  return fd;
}

long PosixSend(int h, const uint8_t* p, size_t n, std::string* err) {
  for (;;) {
    ssize_t r = send(h, p, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    *err = Errno("write");
    return -1;
  }
}

long PosixRecv(int h, uint8_t* p, size_t n, std::string* err) {
  for (;;) {
    ssize_t r = recv(h, p, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    *err = Errno("read");
    return -1;
  }
}

TunnelSocketOps PosixOps() {
  TunnelSocketOps o;
  o.Dial = PosixDial;
  o.Send = PosixSend;
  o.Recv = PosixRecv;
  // A plain close does not wake a thread blocked in recv on Linux; shutdown does.
  o.Shutdown = [](int h) { shutdown(h, SHUT_RDWR); };
  o.Close = [](int h) { close(h); };
  return o;
}

TunnelSocketOps& Ops() {
  static TunnelSocketOps* ops = new TunnelSocketOps(PosixOps());
  return *ops;
}

}  // namespace

void SetTunnelSocketOps(TunnelSocketOps ops) { Ops() = ops.Dial ? std::move(ops) : PosixOps(); }
const TunnelSocketOps& SocketOps() { return Ops(); }

}  // namespace dplane
