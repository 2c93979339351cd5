// The diagnostic shell's request/reply server: the registry of commands, one thread per
// connection that reads calls, one thread per call that runs a command and sends its reply
// under the connection's send lock, so replies leave in the order in which calls finish.
//
// Threads: the server thread (Start: accept loop, one per server; it also watches the
// connections that have not sent a byte yet), a connection thread per connection from its
// first byte on, a call thread per call. A Server joins all of them in Stop (tests);
// the agent's server lives for the whole process.
//
// The shell listens on the loopback addresses only, and everything a peer can grow is
// bounded: connections at once, calls in flight per connection, bytes of a message, values
// of a request, and the time a silent or slow peer may hold a connection or a reply. A connection must
// bring its first call within a few seconds; when every slot is taken, the connection that
// has waited longest without a call is closed to make room for the new one, so silent peers
// cannot keep a real caller out. Every local user reaches the port: a call that changes the
// agent is run only for a peer that is root or the agent's own user; the others may look.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dplaneshell/records.h"
#include "dplaneshell/wire.h"

namespace util {
class WaitGroup;
}

namespace dplaneshell {

inline constexpr unsigned kShellPort = 60000;

// A command's method: fills reply (created zeroed) from request; returns an error text, or ""
// on success. A failed call sends the empty record instead of the reply.
using HandlerFn = std::function<std::string(const Value& request, Value& reply)>;
// Whether a request changes the agent (tunnels, keys, routes, settings, scanned folders).
using ChangesFn = bool (*)(const Value& request);
struct Handler {
  const Type* request;
  const Type* reply;
  HandlerFn fn;
  // Null for a command that only shows. A call that changes the agent is run only for a peer
  // whose socket belongs to root or to the agent's own user: any local user can reach the port.
  ChangesFn changes = nullptr;
};
// The error of a call refused that way.
inline constexpr const char* kNotPermitted = "permission denied: only root may change the agent through the shell";
// Type name -> method name -> handler.
using Registry = std::map<std::string, std::map<std::string, Handler>>;
// Adds a command named "Type.Method"; false when the name has no point or is taken.
bool Register(Registry& r, const std::string& name, Handler h);
// The shell's 26 commands, in registration order.
Registry ShellRegistry();

struct ServerLimits {
  size_t maxConnections = 16;
  size_t maxCallsPerConnection = 8;
  std::chrono::milliseconds idleTimeout{120000};     // waiting for the next call, once one was made
  std::chrono::milliseconds firstCallTimeout{5000};  // from accept to the whole first call
  std::chrono::milliseconds messageTimeout{5000};    // finishing a message once begun; writing a reply
  // A reply may take the message time-out plus its size at this rate (bytes per second) to be
  // taken, no longer: a peer that reads a few bytes now and then cannot hold the call's thread.
  uint64_t minReplyRate = 1 << 20;
  uint64_t maxMessage = 1 << 20;
  size_t maxValues = 1 << 14;  // values built for one request record (about 1.8 MB)
};

class Server {
 public:
  unsigned Port = kShellPort;
  bool UseHttp = false;
  bool UseJson = false;
  std::chrono::nanoseconds Sleep{0};

  explicit Server(Registry registry = ShellRegistry(), ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves; returns "" once serving has ended (an accept failed or Close was
  // called), or the error that kept it from listening.
  std::string Start();
  // Stops accepting: shuts the listening sockets down (the server thread closes them).
  std::string Close();
  // Close, then ends every connection and joins every thread (tests).
  void Stop();
  // Waits until Start listens (tests); false on time-out.
  bool WaitListening(std::chrono::milliseconds timeout);

  // Accept errors survived so far (tests of the accept loop).
  uint64_t TransientAcceptErrors() const { return transientAcceptErrors_.load(); }
  // Connections closed to make room for a new one, and new ones refused for want of room.
  uint64_t EvictedConnections() const { return evicted_.load(); }
  uint64_t RefusedConnections() const { return refused_.load(); }
  // Calls refused because the peer may not change the agent.
  uint64_t RefusedCalls() const { return refusedCalls_.load(); }

 private:
  struct Conn;
  void serveConn(const std::shared_ptr<Conn>& c);
  void reapConns(bool all);
  // With every slot taken (under mu_): moves the connection that has waited longest without
  // a call, none with a call running, to the closing list and shuts its socket down; false
  // when every connection has a call running.
  bool evictOne();

  Registry registry_;
  ServerLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> listeners_;
  int wakeFd_ = -1;
  bool listening_ = false;
  bool closed_ = false;
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::shared_ptr<Conn>> closing_;  // evicted, their threads ending
  std::atomic<uint64_t> transientAcceptErrors_{0};
  std::atomic<uint64_t> evicted_{0}, refused_{0}, refusedCalls_{0};
};

// Starts the shell: logs, raises wg by one, arms the handling of SIGINT and SIGTERM and starts
// the server thread; returns at once.
void InitializeRpcServer(util::WaitGroup& wg);
// Body of the server thread.
void runServer(util::WaitGroup& wg);
// Blocks until SIGINT or SIGTERM, then switches redirection off, clears the data plane,
// switches IPv6 back on where the agent switched it off, stores "signalHdlrTime" and returns
// (the signal thread then ends the process).
void handleSignals();
// What the signal thread does after the signal, before the exit.
void CleanupOnSignal();
// Installs the signal handlers (later calls do nothing); the signals wait in a pipe until
// handleSignals reads them.
void ArmSignals();

}  // namespace dplaneshell
