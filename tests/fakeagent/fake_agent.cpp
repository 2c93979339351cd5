/*
 * Runs a loopback HTTP/1.1 server that answers the agent's "/oper/" routes for tests. start binds
 * the listener and runs acceptLoop on its own thread, which gives each accepted connection a
 * thread running serveConnection. That thread parses keep-alive requests, records each under mu_,
 * wakes waitForRequests and calls the observer, then plays a canned Reply or builds the answer in
 * emulate from the state the setters keep. stop shuts every connection down, wakes the accept loop
 * through the eventfd and joins all threads. mu_ guards the emulated state and recordings; connMu_
 * guards stopping_, the descriptors and the threads.
 */
#include "fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

namespace fakeagent {

namespace {

using ojson = nlohmann::ordered_json;

// A status with no entry gets the phrase "Status", so a canned reply with any number still gives a
// well-formed status line.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// gmtime_r keeps the date in UTC and, unlike gmtime, uses no shared buffer, which matters because
// each connection thread calls this at the same time.
std::string httpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The message list's time stamp: "Jan _2 15:04:05" (day padded with a blank), local time.
std::string messageTime() {
  // The %2d pads a one-digit day with a blank, so day 5 prints as " 5" and day 15 as "15".
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char mon[8], hms[16];
  std::strftime(mon, sizeof mon, "%b", &tm);
  std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %s", mon, tm.tm_mday, hms);
  return buf;
}

// Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// send may write only part of the data, so the loop resends the rest. MSG_NOSIGNAL makes a write
// to a closed peer fail instead of raising SIGPIPE in the test process. Returns false on an error
// or a zero-byte write.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// scheme://host of an http(s) URL with a host; nullopt otherwise.
std::optional<std::string> reduceUrl(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty() || host[0] == ':') return std::nullopt;
  return scheme + "://" + host;
}

}  // namespace

FakeAgent::FakeAgent() = default;

// stop joins the threads first; destroying a joinable std::thread would otherwise terminate the
// process.
FakeAgent::~FakeAgent() { stop(); }

std::string FakeAgent::encodeJson(const std::string& compactJson) {
  // ordered_json keeps the keys in the order of the input text. Invalid input makes parse throw.
  const ojson value = ojson::parse(compactJson);
  std::string out = value.dump(1, '\t');
  // The agent's encoder escapes these for HTML safety; they occur only inside strings.
  std::string escaped;
  escaped.reserve(out.size());
  for (char c : out) {
    if (c == '<')
      escaped += "\\u003c";
    else if (c == '>')
      escaped += "\\u003e";
    else if (c == '&')
      escaped += "\\u0026";
    else
      escaped += c;
  }
  return escaped + "\n";
}

bool FakeAgent::start(std::uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binds to the loopback address only, so nothing outside this machine can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Cleared before the accept thread starts, so a start after stop accepts connections again.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FakeAgent::stop() {
  // Returns at once when start never ran or stop already joined the thread, so a second call and
  // the destructor do nothing.
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    // Setting stopping_ under connMu_ stops acceptLoop from registering new connections. shutdown
    // makes each blocked recv return 0, which ends serveConnection, including a hanging reply.
    stopping_ = true;
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  // The accept thread is joined before connThreads_ is taken, so no thread can be appended after
  // the swap.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    // The threads are moved out under the lock and joined without it, because each serveConnection
    // takes connMu_ as it ends; joining while holding the lock would deadlock.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

std::string FakeAgent::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAgent::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits with no time-out on both descriptors and simply polls again after an error such as
    // EINTR.
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the eventfd means stop() has asked the loop to end.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(connMu_);
    // stopping_ is checked under connMu_, so a connection accepted while stop runs is closed here
    // rather than missed by stop's shutdown pass.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void FakeAgent::serveConnection(int fd) {
  std::string buf;
  char chunk[4096];
  // Appends to buf, which may already hold bytes of the next pipelined request; each pass erases
  // only what it has used.
  auto readMore = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  };
  bool open = true;
  while (open) {
    size_t headerEnd;
    // Reads until the blank line that ends the head; if the peer closes first, the connection ends
    // without a reply.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    Request req;
    const std::string head = buf.substr(0, headerEnd);
    buf.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // The request line is split at its first and last blank. For "GET /oper/query/status?x=1
    // HTTP/1.1", method is "GET", path is "/oper/query/status" and query is "x=1".
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const auto q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Header names are lowered and leading blanks are trimmed from the value. A header that is
        // repeated keeps its last value.
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    size_t length = 0;
    // Only Content-Length frames a body; without it the body is empty.
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    while (buf.size() < length) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    Reply canned;
    bool haveCanned = false;
    std::function<void(const Request&)> observer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      observer = observer_;
      // The method-and-path reply is looked up before the path-only one, so it wins. Recording,
      // copying the observer and the lookup share one critical section.
      if (auto it = methodReplies_.find({req.method, req.path}); it != methodReplies_.end()) {
        canned = it->second;
        haveCanned = true;
      } else if (auto it2 = pathReplies_.find(req.path); it2 != pathReplies_.end()) {
        canned = it2->second;
        haveCanned = true;
      }
    }
    arrived_.notify_all();
    // The observer is a copy called after the lock is released, so it can call back into the
    // agent, for example requests(), without deadlocking.
    if (observer) observer(req);

    Response response;
    if (haveCanned) {
      // The delay also applies before the close and hang actions.
      if (canned.delay.count() > 0) std::this_thread::sleep_for(canned.delay);
      // Leaving the loop closes the socket without sending anything.
      if (canned.action == Reply::Action::close) break;
      if (canned.action == Reply::Action::hang) {
        // Keep the connection open without answering until the client or stop() ends it.
        while (readMore()) {
        }
        break;
      }
      response = agentReply(canned.status, canned.body);
      // A custom content type replaces the one agentReply chose and is written first; the reply's
      // extra headers follow the agent's own.
      if (!canned.contentType.empty()) {
        response.headers.erase(std::remove_if(response.headers.begin(), response.headers.end(),
                                              [](const auto& h) { return h.first == "Content-Type"; }),
                               response.headers.end());
        response.headers.insert(response.headers.begin(), {"Content-Type", canned.contentType});
      }
      response.headers.insert(response.headers.end(), canned.headers.begin(), canned.headers.end());
    } else {
      response = emulate(req);
    }
    if (!sendAll(fd, serialize(response))) break;
    // Otherwise the connection stays open for the next request.
    if (lower(req.headers["connection"]) == "close") break;
  }
  std::lock_guard<std::mutex> lock(connMu_);
  // The descriptor leaves connFds_ before it is closed, so stop never shuts down a number the
  // system may have given to another socket. The thread object stays in connThreads_ until stop
  // joins it.
  connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  ::close(fd);
}

FakeAgent::Response FakeAgent::agentReply(int status, std::string body) {
  Response r;
  r.status = status;
  // Handlers that set no content type get text/plain from content sniffing, which is what the
  // agent's JSON and plain replies begin with; an empty body gets none.
  if (!body.empty()) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

FakeAgent::Response FakeAgent::agentError(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Example: agentError(404, "404 page not found") sends the body "404 page not found\n".
  r.body = text + "\n";
  return r;
}

std::string FakeAgent::serialize(const Response& response) {
  // Headers go out in this order: the response's own, then Date, then a Content-Length taken from
  // the body, so callers never set Content-Length themselves.
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
  return out + response.body;
}

FakeAgent::Response FakeAgent::emulate(const Request& req) {
  // mu_ is held for the whole answer, which is why this method uses addMessageLocked and not
  // addMessage.
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& p = req.path;
  if (p == "/oper/query/status") {
    const Status& s = status_;
    // Keys are set in insertion order on an ordered_json, so the JSON lists them in this order.
    ojson o = ojson::object();
    o["serialNum"] = s.serialNum;
    o["model"] = s.model;
    o["publicIp"] = s.publicIp;
    o["utunIp"] = s.utunIp;
    o["tenantId"] = s.tenantId;
    o["nodeId"] = s.nodeId;
    o["clusterName"] = s.clusterName;
    o["tlsIp"] = s.tlsIp;
    o["latitude"] = s.latitude;
    o["longitude"] = s.longitude;
    o["loginUserName"] = s.loginUserName;
    o["loginEventTime"] = s.loginEventTime;
    o["logoutEventTime"] = s.logoutEventTime;
    o["loginState"] = s.loginState;
    o["connectivityState"] = s.connectivityState;
    o["heartbeatState"] = s.heartbeatState;
    o["heartbeatok"] = s.heartbeatok;
    o["sesExpEpoc"] = s.sesExpEpoc;
    o["heartBeatIntvlSec"] = s.heartBeatIntvlSec;
    return agentReply(200, encodeJson(o.dump()));
  }
  if (p == "/oper/query/tunnels") {
    if (tunnels_.empty()) return agentReply(200, "null\n");
    std::vector<Tunnel> sorted = tunnels_;
    // A stable sort keeps tunnels with equal instances in the order they were set. Each id is the
    // tunnel's position after sorting, and the counters are sent as text.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Tunnel& a, const Tunnel& b) { return a.instance < b.instance; });
    ojson list = ojson::array();
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Tunnel& t = sorted[i];
      ojson o = ojson::object();
      o["id"] = i;
      o["tunnelinst"] = t.instance;
      o["tunneldst"] = t.destination;
      o["encr"] = t.encrypted;
      o["tunnelstate"] = t.state;
      o["transmitedbytes"] = std::to_string(t.txBytes);
      o["transmitedpackets"] = std::to_string(t.txPackets);
      o["receivedbytes"] = std::to_string(t.rxBytes);
      o["receivedpackets"] = std::to_string(t.rxPackets);
      o["tunnelname"] = t.name;
      list.push_back(o);
    }
    return agentReply(200, encodeJson(list.dump()));
  }
  if (p == "/oper/query/overlayRoutes") {
    if (routes_.empty()) return agentReply(200, "null\n");
    ojson list = ojson::array();
    // Routes keep the order they were set in, and each id is its index given as text.
    for (size_t i = 0; i < routes_.size(); ++i) {
      const OverlayRoute& r = routes_[i];
      ojson o = ojson::object();
      o["id"] = std::to_string(i);
      o["cidr"] = r.cidr;
      o["remoteTunnelEndPoint"] = r.remoteTunnelEndPoint;
      o["tunnelid"] = r.tunnelId;
      o["tunnelDescription"] = r.tunnelDescription;
      list.push_back(o);
    }
    return agentReply(200, encodeJson(list.dump()));
  }
  if (p == "/oper/query/version") {
    ojson o = ojson::object();
    o["version"] = version_;
    o["copyright"] = copyright_;
    // With no casaddress set, the reply shows the cloud base URL.
    o["casaddress"] = casaddress_.empty() ? cloudBaseUrl_ : casaddress_;
    return agentReply(200, encodeJson(o.dump()));
  }
  if (p == "/oper/messages") {
    if (messages_.empty()) return agentReply(200, "null\n");
    return agentReply(200, encodeJson(ojson(messages_).dump()));
  }
  if (p == "/oper/clear-messages") {
    if (req.method != "POST") return agentError(405, req.method + " not allowed");
    messages_.clear();
    return agentReply(200, "Messages Cleared");
  }
  if (p == "/oper/preferences") {
    auto prefs = [this] {
      ojson o = ojson::object();
      o["logLevel"] = logLevel_;
      o["loginBaseUrl"] = cloudBaseUrl_.empty() ? std::string() : cloudBaseUrl_ + "/ceasvc/auth/login";
      o["loginUrlList"] = loginUrlList_;
      o["logoutUrl"] = "http://localhost:9091/logout";
      return agentReply(200, encodeJson(o.dump()));
    };
    if (req.method == "GET") return prefs();
    if (req.method == "DELETE") {
      loginUrlList_.clear();
      cloudBaseUrl_.clear();
      addMessageLocked("Cleared preferences");
      return agentReply(200, "");
    }
    if (req.method != "POST") return agentError(405, "Only GET, POST and DELETE are allowed");
    // Parsing with exceptions disabled yields a discarded value for bad JSON. The checks below run
    // in order and report only the first that fails.
    const ojson body = ojson::parse(req.body, nullptr, false);
    std::optional<std::string> decodeError;
    if (req.body.empty())
      decodeError = "EOF";
    else if (body.is_discarded())
      decodeError = "invalid character looking for beginning of value";
    else if (!body.is_object() && !body.is_null())
      decodeError = "json: cannot unmarshal value into an object of preferences";
    else if (body.is_object() && body.contains("logLevel") && !body["logLevel"].is_null() &&
             !body["logLevel"].is_number_integer())
      decodeError = "json: cannot unmarshal value into field logLevel of type int";
    else if (body.is_object() && body.contains("loginBaseUrl") && !body["loginBaseUrl"].is_null() &&
             !body["loginBaseUrl"].is_string())
      decodeError = "json: cannot unmarshal value into field loginBaseUrl of type string";
    if (decodeError) {
      addMessageLocked("Failed to save preferences - invalid request");
      return agentError(400, *decodeError);
    }
    // A "null" body passes the checks, leaves level 0 and url empty, and so only returns the
    // current preferences.
    const std::int64_t level = body.is_object() ? body.value("logLevel", std::int64_t{0}) : 0;
    const std::string url = body.is_object() && body.contains("loginBaseUrl") && body["loginBaseUrl"].is_string()
                                ? body["loginBaseUrl"].get<std::string>()
                                : std::string();
    // While an automatic login runs, or with no login URL, nothing is saved, not even the log
    // level; the current preferences come back.
    if (autoLogin_ || url.empty()) return prefs();
    const auto reduced = reduceUrl(url);
    if (!reduced) {
      addMessageLocked("Failed to save preferences  - invalid login url");
      return agentError(400, "bad value in login url");
    }
    if (loggedIn_ && *reduced != cloudBaseUrl_) {
      addMessageLocked("Failed to save preferences  - login url change while logged-in");
      return agentError(400, "please logout before changing login url");
    }
    // The range is checked only after the URL, so a body with a valid URL and logLevel 9 gets
    // "invalid log level".
    if (level < 0 || level > 6) {
      addMessageLocked("Failed to save preferences  - invalid loglevel");
      return agentError(400, "invalid log level");
    }
    logLevel_ = int(level);
    cloudBaseUrl_ = *reduced;
    const std::string entry = *reduced + "/ceasvc/auth/login";
    std::vector<std::string> entries;
    size_t start = 0;
    // Splits on commas and keeps empty fields. For "E," where E is the new entry, the entries are
    // E and "", and removing E leaves "", so the list comes back as "E,".
    while (start <= loginUrlList_.size() && !loginUrlList_.empty()) {
      size_t comma = loginUrlList_.find(',', start);
      if (comma == std::string::npos) comma = loginUrlList_.size();
      entries.push_back(loginUrlList_.substr(start, comma - start));
      start = comma + 1;
    }
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
    // The saved entry moves to the front. With the list "A,B" where B is the entry, the result is
    // "B,A"; with an empty list it is "B," with a trailing comma.
    std::string joined = entry;
    if (entries.empty()) joined += ",";
    for (const auto& e : entries) joined += "," + e;
    loginUrlList_ = joined;
    addMessageLocked("Saved preferences (url=" + *reduced + ")");
    return prefs();
  }
  return agentError(404, "404 page not found");
}

void FakeAgent::setReply(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  pathReplies_[path] = std::move(reply);
}

void FakeAgent::setReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  methodReplies_[{method, path}] = std::move(reply);
}

void FakeAgent::clearReplies() {
  std::lock_guard<std::mutex> lock(mu_);
  pathReplies_.clear();
  methodReplies_.clear();
}

std::vector<Request> FakeAgent::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Request> FakeAgent::requestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeAgent::setRequestObserver(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void FakeAgent::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool FakeAgent::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate guards against spurious wake-ups. The count covers every request since the last
  // clearRequests or reset, including those before this call.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeAgent::setStatus(const Status& status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

Status FakeAgent::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void FakeAgent::setTunnels(std::vector<Tunnel> tunnels) {
  std::lock_guard<std::mutex> lock(mu_);
  tunnels_ = std::move(tunnels);
}

void FakeAgent::setOverlayRoutes(std::vector<OverlayRoute> routes) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_ = std::move(routes);
}

void FakeAgent::setVersion(std::string version, std::string copyright, std::string casaddress) {
  std::lock_guard<std::mutex> lock(mu_);
  version_ = std::move(version);
  copyright_ = std::move(copyright);
  casaddress_ = std::move(casaddress);
}

void FakeAgent::addMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  addMessageLocked(text);
}

// The caller must hold mu_.
void FakeAgent::addMessageLocked(const std::string& text) { messages_.push_back(messageTime() + "|" + text); }

void FakeAgent::addMessageLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(line);
}

std::vector<std::string> FakeAgent::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

void FakeAgent::reset() {
  // Leaves the version, cloud base URL, login URL list, log level, login flags and observer as
  // they are.
  std::lock_guard<std::mutex> lock(mu_);
  pathReplies_.clear();
  methodReplies_.clear();
  requests_.clear();
  status_ = Status{};
  tunnels_.clear();
  routes_.clear();
  messages_.clear();
}

void FakeAgent::clearMessages() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

void FakeAgent::setCloudBaseUrl(std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  cloudBaseUrl_ = std::move(url);
}

std::string FakeAgent::cloudBaseUrl() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cloudBaseUrl_;
}

void FakeAgent::setLoginUrlList(std::string list) {
  std::lock_guard<std::mutex> lock(mu_);
  loginUrlList_ = std::move(list);
}

int FakeAgent::logLevel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logLevel_;
}

void FakeAgent::setLoggedIn(bool loggedIn) {
  std::lock_guard<std::mutex> lock(mu_);
  loggedIn_ = loggedIn;
}

void FakeAgent::setAutoLoginSession(bool active) {
  std::lock_guard<std::mutex> lock(mu_);
  autoLogin_ = active;
}

}  // namespace fakeagent
