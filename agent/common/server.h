// An HTTP/1.x server on Boost.Beast for the local services: it listens on the given
// addresses, serves every connection on a thread of its own and hands each request to
// one handler function (a Router). Plain or TLS.
//
// Threads: one accept thread per listening address; one thread per connection, which
// reads a request, runs the handler, writes the answer and loops while the client keeps
// the connection alive. Stop() (or the destructor) closes the listeners, shuts every
// live connection down and joins all of them.
//
// Bounds: at most maxConnections are served at once. A connection must send a whole
// request head within headerTimeout of being accepted; when every slot is taken, the
// connection that has waited longest without a request (not yet sent, or kept alive
// between requests) is closed to make room for the next one, so silent callers cannot
// hold the service (up to maxConnections more threads may be ending at that moment). A
// connection whose peer has sent no byte of its request body, or taken no byte of its
// answer, for peerStallTimeout counts as waiting too, so a caller that starts a request and
// then stalls cannot hold a slot either. When all are busy answering, further connections
// wait in the listen backlog. A connection's descriptors are released as soon as it ends; request bodies
// held by all connections together stay within bodyMemoryLimit (a request that would
// pass it is answered 413), and a body that comes slower than minBodyRate after a grace
// time closes its connection, so trickling bodies cannot hold that memory. Running out of
// descriptors or memory is counted and logged a few times, and the accept thread backs off
// (5 ms doubling up to 1 s, cut short when a connection ends) and tries again: callers wait
// in the backlog meanwhile and are served once there is room. A connection whose thread
// cannot be started is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http.h"

namespace boost::asio::ssl {
class context;
}

namespace common {

struct ServerOptions {
  // Addresses to listen on; the first must bind, later ones are skipped with a warning
  // when the system does not have them (an IPv6 loopback on a host without IPv6).
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  uint16_t port = 0;                              // 0: the system picks one (see Server::port())
  std::chrono::milliseconds readTimeout{60000};   // reading one request, head and body
  // From accept to the end of the first request's head (a TLS handshake included), and
  // from the first byte of a later request to the end of its head.
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds writeTimeout{60000};  // each write of an answer
  std::chrono::milliseconds idleTimeout{60000};   // waiting for the next request
  // A connection whose peer has moved no byte of a request body or an answer for this long
  // may be closed to make room (the read and write time-outs still bound it otherwise).
  std::chrono::milliseconds peerStallTimeout{1000};
  // A request body must arrive within bodyRateGrace of the end of its head plus one second
  // for every minBodyRate bytes come so far: a caller that trickles a body (a byte now and
  // then) is closed once the grace is over, and its share of bodyMemoryLimit is free again;
  // one that keeps sending at the rate is read until the read time-out. 0: no such limit.
  std::chrono::milliseconds bodyRateGrace{10000};
  size_t minBodyRate = 1048576;
  size_t headerLimit = 1048576;
  size_t bodyLimit = 64 * 1048576;
  size_t maxConnections = 64;  // four descriptors each: socket and its I/O context
  size_t bodyMemoryLimit = 128 * 1048576;
  // TLS when set: the server's certificate chain and key in PEM form.
  std::string certPem;
  std::string keyPem;
};

class Server {
 public:
  Server(ServerOptions opts, HandlerFunc handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every address and starts the accept threads. "" on success,
  // otherwise the error (nothing is left listening then).
  std::string Start();
  void Stop();
  // The bound port (the chosen one when options asked for 0).
  uint16_t port() const { return port_; }
  // Connections currently served.
  size_t liveConnections();
  // Bytes of request bodies currently held.
  size_t bodyBytesHeld() const { return bodyBytes_.load(); }
  // Connections closed while waiting for a request to make room for a new one.
  uint64_t connectionsEvicted() const { return evicted_.load(); }
  // Accepts and connection set-ups that failed for want of descriptors, memory or threads.
  uint64_t setupFailures() const { return setupFailures_.load(); }
  // Connections closed because their request body came slower than minBodyRate.
  uint64_t slowBodies() const { return slowBodies_.load(); }

 private:
  struct Listener;
  struct Conn;
  void AcceptLoop(Listener* l);
  void Serve(const std::shared_ptr<Conn>& c);
  void ReapFinished();
  // Waits until a slot is free, closing the longest-waiting idle connection when all are
  // taken; false when the server stops meanwhile.
  bool MakeRoom();
  bool EvictOldestWaitingLocked();
  void SetupFailed(const char* what, const std::string& error);
  // The accept thread's pause after a failure (out of descriptors, memory or threads): twice
  // the last one, within the bounds below, cut short by a connection that ends or by Stop.
  // False when the server stops.
  bool BackOff(std::chrono::milliseconds& pause);
  static constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
  static constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

  ServerOptions opts_;
  HandlerFunc handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex mu_;  // guards conns_, live_ and each connection's waiting state
  // Signalled when a connection ends or starts waiting for a request.
  std::condition_variable slotFreed_;
  std::list<std::shared_ptr<Conn>> conns_;
  size_t live_ = 0;  // connections whose thread has not finished serving
  size_t closing_ = 0;  // of those, connections closed to make room
  std::atomic<size_t> bodyBytes_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> setupFailures_{0};
  std::atomic<uint64_t> slowBodies_{0};
};

// Reads one request from bytes with the parser and limits a connection uses (head limit,
// body limit, bodyMemoryLimit for this request alone) and splits its target into path and
// query. The number of bytes the request took; 0 when it is not complete yet; -1 when it is
// refused (the connection would answer 4xx or close).
long ParseRequest(std::string_view bytes, const ServerOptions& opts, Request& req);

}  // namespace common
