// An HTTP/1.x server on Boost.Beast for the local services: it listens on the given
// addresses, serves every connection on a thread of its own and hands each request to
// one handler function (a Router). Plain or TLS.
//
// Threads: one accept thread per listening address; one thread per connection, which
// reads a request, runs the handler, writes the answer and loops while the client keeps
// the connection alive. Stop() (or the destructor) closes the listeners, shuts every
// live connection down and joins all of them.
//
// Bounds: at most maxConnections are served at once (further ones wait in the listen
// backlog until one ends); a connection's descriptors are released as soon as it ends;
// request bodies held by all connections together stay within bodyMemoryLimit (a request
// that would pass it is answered 413).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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
  std::chrono::milliseconds writeTimeout{60000};  // each write of an answer
  std::chrono::milliseconds idleTimeout{60000};   // waiting for the next request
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

 private:
  struct Listener;
  struct Conn;
  void AcceptLoop(Listener* l);
  void Serve(const std::shared_ptr<Conn>& c);
  void ReapFinished();

  ServerOptions opts_;
  HandlerFunc handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex mu_;  // guards conns_ and live_
  std::condition_variable slotFreed_;
  std::list<std::shared_ptr<Conn>> conns_;
  size_t live_ = 0;  // connections whose thread has not finished serving
  std::atomic<size_t> bodyBytes_{0};
};

}  // namespace common
