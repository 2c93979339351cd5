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

namespace dplane {

struct TunnelSocketOps {
  // Opens a UDP socket with address and port reuse, bound to localPort on all local
  // addresses and connected to remoteIp:remotePort. A handle >= 0, or -1 with *err set.
  std::function<int(const std::string& remoteIp, uint16_t remotePort, uint16_t localPort, std::string* err)> Dial;
  // Sends one datagram; its length, or -1 with *err set.
  std::function<long(int h, const uint8_t* p, size_t n, std::string* err)> Send;
  // Receives one datagram (blocking); its length, or -1 with *err set. After Shutdown a
  // blocked or later call returns at once.
  std::function<long(int h, uint8_t* p, size_t n, std::string* err)> Recv;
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
  long Recv(uint8_t* p, size_t n, std::string* err) const { return SocketOps().Recv(h_, p, n, err); }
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

}  // namespace dplane
