// A stand-in for the agent's local HTTP service, for the client's tests.
//
// Listens on 127.0.0.1 (port 0 picks a free one) and answers the client's routes under
// "/oper/" as the agent does, byte for byte: the JSON bodies with one tab per indent level and a
// newline after them, the JSON null for an empty tunnel, route or message list, the plain-text
// refusals ending in a newline, "404 page not found" for unknown paths. The state behind the
// answers is set through the setters. A canned reply set for a path (and optionally a method)
// replaces the emulation for that path. Every request is recorded.
//
//   fakeagent::FakeAgent agent;
//   agent.start();                          // port 0
//   setAgentBaseUrl(QString::fromStdString(agent.baseUrl()));
//   agent.setReply("/oper/query/version", {404, "404 page not found\n"});
//   ... agent.waitForRequests(1, 2000); agent.requests()[0].method == "GET"
//
// Thread-safe: the server runs its own threads, so a test's event loop may block freely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakeagent {

struct Request {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after "?", empty when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  enum class Action {
    respond,  // answer with status and body
    close,    // close the connection without answering (a transport error)
    hang,     // accept and never answer (the client's time-out)
  };
  int status = 200;
  std::string body;
  // Empty: the agent's own rule (text/plain; charset=utf-8 for a non-empty body, none for an
  // empty one).
  std::string contentType;
  // Further header fields, written after the agent's own (e.g. a Location).
  std::vector<std::pair<std::string, std::string>> headers;
  Action action = Action::respond;
  std::chrono::milliseconds delay{0};  // before answering

  Reply() = default;
  Reply(int status, std::string body) : status(status), body(std::move(body)) {}
  static Reply closeConnection() {
    Reply r;
    r.action = Action::close;
    return r;
  }
  static Reply noAnswer() {
    Reply r;
    r.action = Action::hang;
    return r;
  }
};

struct Tunnel {
  std::int64_t instance = 0;
  std::string destination;  // "198.51.100.9:4789"
  bool encrypted = false;
  std::string state = "Orange";  // "Orange", "Green" or "Red"
  std::uint64_t txBytes = 0, txPackets = 0, rxBytes = 0, rxPackets = 0;
  std::string name;
};

struct OverlayRoute {
  std::string cidr;
  std::string remoteTunnelEndPoint;
  std::string tunnelId;
  std::string tunnelDescription;
};

// The agent's status record; serialised with all nineteen keys in the agent's order.
struct Status {
  std::string serialNum = "FAKE0SERIAL1", model = "FakeBook1,1", publicIp = "203.0.113.7", utunIp, tenantId, nodeId,
              clusterName, tlsIp, latitude = "52.52", longitude = "13.40", loginUserName, loginEventTime,
              logoutEventTime, loginState = "Logout", connectivityState, heartbeatState;
  bool heartbeatok = false;
  std::int64_t sesExpEpoc = 0;
  std::int64_t heartBeatIntvlSec = 10;
};

class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts serving. False when binding fails.
  bool start(std::uint16_t port = 0);
  // Closes the listener and every connection and joins the threads. Idempotent.
  void stop();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // Canned replies: for every method of `path`, or for one method only (which wins).
  void setReply(const std::string& path, Reply reply);
  void setReply(const std::string& method, const std::string& path, Reply reply);
  void clearReplies();

  // Recorded requests, in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requestsFor(const std::string& path) const;
  void clearRequests();
  // Called with every request as it arrives, on the server's thread, before it is answered.
  void setRequestObserver(std::function<void(const Request&)> observer);
  // Waits until at least `count` requests have arrived in total.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Back to a fresh agent: no canned reply, no recorded request, default status, no tunnel,
  // route or message.
  void reset();

  // Emulated agent state.
  void setStatus(const Status& status);
  Status status() const;
  void setTunnels(std::vector<Tunnel> tunnels);
  void setOverlayRoutes(std::vector<OverlayRoute> routes);
  void setVersion(std::string version, std::string copyright, std::string casaddress);
  // Appends a line "<local time Jan _2 15:04:05>|text" to the message list.
  void addMessage(const std::string& text);
  // Appends a line exactly as given.
  void addMessageLine(const std::string& line);
  std::vector<std::string> messages() const;
  void clearMessages();
  // The cloud base URL (scheme://host), its login URL list and the running log level.
  void setCloudBaseUrl(std::string url);
  std::string cloudBaseUrl() const;
  void setLoginUrlList(std::string list);
  int logLevel() const;
  void setLoggedIn(bool loggedIn);        // a user session is attached
  void setAutoLoginSession(bool active);  // an automatic login after a restart runs

  // The agent's JSON encoding of a value (tab indent, "<>&" escaped, newline after).
  static std::string encodeJson(const std::string& compactJson);

 private:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  };
  void acceptLoop();
  void serveConnection(int fd);
  Response handle(const Request& request);
  Response emulate(const Request& request);
  static Response agentReply(int status, std::string body);
  static Response agentError(int status, const std::string& text);
  static std::string serialize(const Response& response);
  void addMessageLocked(const std::string& text);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> observer_;
  std::map<std::string, Reply> pathReplies_;
  std::map<std::pair<std::string, std::string>, Reply> methodReplies_;

  Status status_;
  std::vector<Tunnel> tunnels_;
  std::vector<OverlayRoute> routes_;
  std::string version_ = "1.2.0", copyright_ = "Copyright (c) Corvane Networks. All rights reserved.", casaddress_;
  std::vector<std::string> messages_;
  std::string cloudBaseUrl_, loginUrlList_;
  int logLevel_ = 4;
  bool loggedIn_ = false, autoLogin_ = false;

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: wakes the accept loop on stop()
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex connMu_;
  bool stopping_ = false;
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace fakeagent
