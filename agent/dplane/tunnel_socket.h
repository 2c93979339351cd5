// The tunnel sockets: connected UDP sockets that all bind local port 6080 with address and
// port reuse. The socket calls themselves are hooks bound once at start-up to the platform
// layer (platform::LinuxTunnelSocketOps); unit tests bind in-process fakes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

namespace dplane {

struct TunnelSocketOps {
  // Opens a UDP socket with address and port reuse, bound to localPort on all local
  // addresses and connected to remoteIp:remotePort. A handle >= 0, or -1 with *err set.
  std::function<int(const std::string& remoteIp, uint16_t remotePort, uint16_t localPort, std::string* err)> Dial;
  // Sends one datagram; its length, or -1 with *err set.
  std::function<long(int h, const uint8_t* p, size_t n, std::string* err)> Send;
  // Sends count datagrams in order with as few system calls as possible; how many went out
  // (the rest failed, *err says why). Optional: without it each datagram goes through Send.
  std::function<size_t(int h, const uint8_t* const* ps, const size_t* ns, size_t count, std::string* err)> SendMany;
  // Receives one datagram (blocking); its length, or -1 with *err set. After Shutdown a
  // blocked or later call returns at once.
  std::function<long(int h, uint8_t* p, size_t n, std::string* err)> Recv;
  // Receives up to count datagrams: blocks for the first, then takes those already waiting
  // (ps[i] has room for cap bytes; ns[i] gets each length). How many, or -1 with *err set.
  // Optional: without it each call receives one datagram through Recv.
  std::function<long(int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err)> RecvMany;
  // As RecvMany, but never blocks: 0 when no datagram is waiting. Optional: without it a
  // caller is told that nothing waits.
  std::function<long(int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err)> TryRecvMany;
  // Wakes a blocked Recv and makes later sends and receives fail; the handle stays valid.
  std::function<void(int h)> Shutdown;
  // Frees the handle.
  std::function<void(int h)> Close;
};

// Binds the socket calls (start-up, tests). Not safe while tunnels exist.
void SetTunnelSocketOps(TunnelSocketOps ops);
const TunnelSocketOps& SocketOps();

// One connected tunnel socket. Shutdown wakes its reader at once; the handle is closed when
// the last user (the tunnel, its TLS child, a send in progress) lets go, so a handle number
// is never reused while a thread may still write on it.
class UdpConn {
 public:
  explicit UdpConn(int h) : h_(h) {}
  ~UdpConn() { SocketOps().Close(h_); }
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  long Send(const uint8_t* p, size_t n, std::string* err) const { return SocketOps().Send(h_, p, n, err); }
  size_t SendMany(const uint8_t* const* ps, const size_t* ns, size_t count, std::string* err) const {
    const TunnelSocketOps& o = SocketOps();
    if (o.SendMany) return o.SendMany(h_, ps, ns, count, err);
    size_t i = 0;
    while (i < count && o.Send(h_, ps[i], ns[i], err) >= 0) ++i;
    return i;
  }
  long Recv(uint8_t* p, size_t n, std::string* err) const { return SocketOps().Recv(h_, p, n, err); }
  long RecvMany(uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err) const {
    const TunnelSocketOps& o = SocketOps();
    if (o.RecvMany) return o.RecvMany(h_, ps, cap, ns, count, err);
    long n = o.Recv(h_, ps[0], cap, err);
    if (n < 0) return -1;
    ns[0] = static_cast<size_t>(n);
    return 1;
  }
  long TryRecvMany(uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err) const {
    const TunnelSocketOps& o = SocketOps();
    return o.TryRecvMany ? o.TryRecvMany(h_, ps, cap, ns, count, err) : 0;
  }
  void Shutdown() {
    closed_.store(true, std::memory_order_release);
    SocketOps().Shutdown(h_);
  }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  int Handle() const { return h_; }

 private:
  int h_;
  std::atomic<bool> closed_{false};
};

// Makes the message mh one UDP segmentation send: the kernel cuts its payload into datagrams
// of segSize bytes (the last may be shorter). ctrl is room for the control message, at least
// kUdpSegmentCtrlLen bytes aligned for cmsghdr, that must live until the send.
inline constexpr size_t kUdpSegmentCtrlLen = CMSG_SPACE(sizeof(uint16_t));
void SetUdpSegment(msghdr& mh, void* ctrl, uint16_t segSize);

}  // namespace dplane
