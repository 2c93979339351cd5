#include "dplane/tunnel_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Off once the kernel refused to segment (no checksum offload on the route, say).
std::atomic<bool> gsoUsable{true};

// Sends the datagrams with sendmmsg. A run of datagrams of the same length (the last of the
// run may be shorter) travels as one message that the kernel cuts up (UDP segmentation
// offload), so the IP layer runs once per run rather than once per datagram.
size_t PosixSendMany(int h, const uint8_t* const* ps, const size_t* ns, size_t count, std::string* err) {
  constexpr size_t kMaxMsgs = 64, kMaxSegs = 64, kMaxGsoBytes = 60000;
  mmsghdr msgs[kMaxMsgs];
  iovec iov[kMaxMsgs];
  size_t inMsg[kMaxMsgs];
  alignas(cmsghdr) char ctrl[kMaxMsgs][kUdpSegmentCtrlLen];
  size_t done = 0;
  while (done < count) {
    const bool gso = gsoUsable.load(std::memory_order_relaxed);
    size_t m = 0, k = done, used = 0;
    while (k < count && m < kMaxMsgs && used < kMaxMsgs) {
      const size_t seg = ns[k];
      size_t j = k, bytes = 0;
      while (j < count && used < kMaxMsgs && j - k < kMaxSegs && bytes + ns[j] <= kMaxGsoBytes &&
             (j == k || (gso && ns[j] <= seg && ns[j - 1] == seg))) {
        iov[used++] = {const_cast<uint8_t*>(ps[j]), ns[j]};
        bytes += ns[j];
        ++j;
      }
      mmsghdr& mh = msgs[m];
      mh = {};
      mh.msg_hdr.msg_iov = &iov[used - (j - k)];
      mh.msg_hdr.msg_iovlen = j - k;
      if (j - k > 1) SetUdpSegment(mh.msg_hdr, ctrl[m], static_cast<uint16_t>(seg));
      inMsg[m++] = j - k;
      k = j;
    }
    int r = sendmmsg(h, msgs, static_cast<unsigned>(m), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if ((errno == EIO || errno == EINVAL) && gso && inMsg[0] > 1) {
        gsoUsable.store(false, std::memory_order_relaxed);
        continue;
      }
      *err = Errno("write");
      return done;
    }
    for (int i = 0; i < r; ++i) done += inMsg[i];
  }
  return done;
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

// recvmmsg into ps; flags MSG_WAITFORONE (block for the first) or MSG_DONTWAIT (0 when none waits).
long RecvBatch(int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, int flags, std::string* err) {
  constexpr size_t kMax = 64;  // a tunnel reader's whole batch in one call
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  const size_t n = std::min(count, kMax);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {ps[i], cap};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int r = recvmmsg(h, msgs, static_cast<unsigned>(n), flags, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      *err = Errno("read");
      return -1;
    }
    for (int i = 0; i < r; ++i) ns[i] = msgs[i].msg_len;
    return r;
  }
}

long PosixRecvMany(int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err) {
  return RecvBatch(h, ps, cap, ns, count, MSG_WAITFORONE, err);
}

long PosixTryRecvMany(int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err) {
  return RecvBatch(h, ps, cap, ns, count, MSG_DONTWAIT, err);
}

}  // namespace

void SetUdpSegment(msghdr& mh, void* ctrl, uint16_t segSize) {
  mh.msg_control = ctrl;
  mh.msg_controllen = kUdpSegmentCtrlLen;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segSize);
  std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
}

namespace {

TunnelSocketOps PosixOps() {
  TunnelSocketOps o;
  o.Dial = PosixDial;
  o.Send = PosixSend;
  o.SendMany = PosixSendMany;
  o.Recv = PosixRecv;
  o.RecvMany = PosixRecvMany;
  o.TryRecvMany = PosixTryRecvMany;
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
