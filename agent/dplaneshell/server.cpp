#include "dplaneshell/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "util/log.h"
#include "util/peer.h"

namespace dplaneshell {

namespace {

using util::log::LogThisOne;
std::atomic<uint64_t> g_refusedConns{0};
std::atomic<uint64_t> g_evictedConns{0};
std::atomic<uint64_t> g_acceptErrors{0};
std::atomic<uint64_t> g_refusedCalls{0};

using Clock = std::chrono::steady_clock;
// Evicted connections whose threads may still be ending.
constexpr size_t kMaxClosing = 64;
int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

bool TransientAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int Listen(int family, unsigned port, int* err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A deep backlog, so a burst of connections waits for accept instead of for SYN retries.
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Register(Registry& r, const std::string& name, Handler h) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  auto& methods = r[name.substr(0, dot)];
  return methods.emplace(name.substr(dot + 1), std::move(h)).second;
}

// One accepted connection: its socket, its reading thread, the send lock and encoder of its
// replies, and the call threads still running.
struct Server::Conn {
  int fd = -1;
  std::thread reader;
  std::atomic<bool> done{false};

  std::mutex sendMu;  // one reply header and its body stay together on the wire
  Encoder enc;
  bool broken = false;  // a write failed or a reply could not be encoded (under sendMu)

  std::mutex callMu;
  std::condition_variable callCv;
  size_t inFlight = 0;
  int64_t lastCall = 0;  // steady ticks of the accept, then of the last whole call read
  bool evicted = false;  // closed to make room: no further call is started
  bool closed = false;   // fd is closed or about to be: nobody else may shut it down
  uint64_t nextCall = 0;
  std::map<uint64_t, std::thread> calls;
  std::vector<uint64_t> finished;  // calls whose thread has ended or is ending

  // Reading side.
  std::string buf;
  size_t off = 0;
};

Server::Server(Registry registry, ServerLimits limits) : registry_(std::move(registry)), limits_(limits) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Server::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return listening_ || closed_; }) && listening_;
}

std::string Server::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  int rc = 0;
  for (int fd : listeners_)
    if (::shutdown(fd, SHUT_RDWR) != 0) rc = errno;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  cv_.notify_all();
  return rc ? std::strerror(rc) : "";
}

void Server::Stop() {
  Close();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) {
      std::lock_guard<std::mutex> cl(c->callMu);
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  reapConns(true);
}

bool Server::evictOne() {
  auto best = conns_.end();
  int64_t bestSince = INT64_MAX;
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    // A connection with a call running, or writing a call's reply, is being served, however
    // long it has been silent.
    std::unique_lock<std::mutex> replying((*it)->sendMu, std::try_to_lock);
    if (!replying.owns_lock()) continue;
    std::lock_guard<std::mutex> l((*it)->callMu);
    if ((*it)->closed || (*it)->evicted || (*it)->inFlight > 0) continue;
    if ((*it)->lastCall < bestSince) {
      bestSince = (*it)->lastCall;
      best = it;
    }
  }
  if (best == conns_.end()) return false;
  std::shared_ptr<Conn> c = *best;
  std::lock_guard<std::mutex> l(c->callMu);
  c->evicted = true;
  if (!c->reader.joinable()) {  // it never sent a byte: no thread to end
    c->closed = true;
    ::close(c->fd);
    conns_.erase(best);
    return true;
  }
  closing_.splice(closing_.end(), conns_, best);
  if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
  return true;
}

void Server::reapConns(bool all) {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto* list : {&conns_, &closing_}) {
      for (auto it = list->begin(); it != list->end();) {
        if (all || (*it)->done.load()) {
          finished.push_back(*it);
          it = list->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& c : finished) {
    if (c->reader.joinable()) {
      c->reader.join();
    } else if (!c->closed) {  // one that never sent a byte (Stop)
      c->closed = true;
      ::close(c->fd);
    }
  }
}

std::string Server::Start() {
  if (Port == 0) return "port must be specified";
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return "";
    int err = 0;
    int fd4 = Listen(AF_INET, Port, &err);
    if (fd4 < 0) return "listen tcp 127.0.0.1:" + std::to_string(Port) + ": " + std::strerror(err);
    listeners_.push_back(fd4);
    int fd6 = Listen(AF_INET6, Port, &err);
    if (fd6 >= 0) {
      listeners_.push_back(fd6);
    } else if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
      ::close(fd4);
      listeners_.clear();
      return "listen tcp [::1]:" + std::to_string(Port) + ": " + std::strerror(err);
    }
    listening_ = true;
    cv_.notify_all();
  }

  // The listening sockets and the wake-up descriptor, then the connections that have not
  // sent a byte yet: they get their reading thread only once there is something to read, so
  // a flood of silent connections costs an accept and a close each, and no thread.
  const size_t nFixed = listeners_.size() + 1;
  std::vector<pollfd> pfds;
  std::vector<std::shared_ptr<Conn>> silent;
  for (;;) {
    pfds.clear();
    for (int fd : listeners_) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({wakeFd_, POLLIN, 0});
    silent.clear();
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> l(mu_);
      const auto now = Clock::now();
      for (auto it = conns_.begin(); it != conns_.end();) {
        const std::shared_ptr<Conn>& c = *it;
        if (c->reader.joinable()) {
          ++it;
          continue;
        }
        auto by = Clock::time_point(Clock::duration(c->lastCall)) + limits_.firstCallTimeout;
        if (by <= now) {  // no call in time
          ::close(c->fd);
          it = conns_.erase(it);
          continue;
        }
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(by - now).count()) + 1;
        waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
        pfds.push_back({c->fd, POLLIN, 0});
        silent.push_back(c);
        ++it;
      }
    }
    if (::poll(pfds.data(), pfds.size(), waitMs) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "dplaneshell: accept: %s\n", std::strerror(errno));
      break;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) break;
      for (size_t i = 0; i < silent.size(); ++i) {
        const std::shared_ptr<Conn>& c = silent[i];
        if (pfds[nFixed + i].revents && !c->evicted) c->reader = std::thread([this, c] { serveConn(c); });
      }
    }
    bool fatal = false;
    for (size_t i = 0; i + 1 < nFixed && !fatal; ++i) {
      if (!pfds[i].revents) continue;
      int cfd = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) continue;
        if (TransientAcceptError(e)) {
          // Out of descriptors or an aborted handshake: wait a little and go on serving.
          transientAcceptErrors_.fetch_add(1);
          if (LogThisOne(g_acceptErrors)) LOG_WARN("Shell accept failed, retrying: ", std::strerror(e));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        std::fprintf(stderr, "dplaneshell: accept: %s\n", std::strerror(e));
        fatal = true;
        break;
      }
      reapConns(false);
      std::shared_ptr<Conn> oldest;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (conns_.size() >= limits_.maxConnections) {
          if (!evictOne()) {
            refused_.fetch_add(1);
            if (LogThisOne(g_refusedConns))
              LOG_WARN("Shell connection refused: ", conns_.size(), " connections open, each with a call running");
            ::close(cfd);
            continue;
          }
          evicted_.fetch_add(1);
          if (LogThisOne(g_evictedConns))
            LOG_WARN("Shell connection closed to make room: every slot taken, it had waited longest without a call");
        }
        // Evicted connections run no call and their sockets are shut down, so their threads
        // end at once; under a flood the oldest is joined here to keep their number bounded.
        if (closing_.size() > kMaxClosing) {
          oldest = closing_.front();
          closing_.pop_front();
        }
      }
      if (oldest) oldest->reader.join();
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        ::close(cfd);
        break;
      }
      auto c = std::make_shared<Conn>();
      c->fd = cfd;
      c->lastCall = Ticks(Clock::now());
      conns_.push_back(c);
    }
    if (fatal) break;
  }
  std::lock_guard<std::mutex> l(mu_);
  // Connections with a thread go on being served; those without one had only this loop.
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->reader.joinable()) {
      ++it;
    } else {
      ::close((*it)->fd);
      it = conns_.erase(it);
    }
  }
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  listening_ = false;
  return "";
}

namespace {

enum class ReadStatus { Ok, End };

// Reads one whole message body from the connection: idleDeadline applies before its first
// byte, the message time-out until its last, and neither goes past hardDeadline.
ReadStatus ReadMessage(int fd, std::string& buf, size_t& off, const ServerLimits& lim, Clock::time_point idleDeadline,
                       Clock::time_point hardDeadline, std::string* body) {
  auto started = Clock::time_point::max();
  for (;;) {
    size_t avail = buf.size() - off;
    if (avail > 0 && started == Clock::time_point::max()) started = Clock::now();
    uint64_t len = 0;
    int used = ReadMessageLength(reinterpret_cast<const uint8_t*>(buf.data()) + off, avail, lim.maxMessage, &len);
    if (used < 0) return ReadStatus::End;
    if (used > 0 && avail - static_cast<size_t>(used) >= len) {
      body->assign(buf, off + static_cast<size_t>(used), static_cast<size_t>(len));
      off += static_cast<size_t>(used) + static_cast<size_t>(len);
      if (off == buf.size()) {
        buf.clear();
        off = 0;
      }
      return ReadStatus::Ok;
    }
    if (off > 0) {
      buf.erase(0, off);
      off = 0;
    }
    auto now = Clock::now();
    auto deadline =
        std::min(started == Clock::time_point::max() ? idleDeadline : started + lim.messageTimeout, hardDeadline);
    if (now >= deadline) return ReadStatus::End;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return ReadStatus::End;  // time-out or a broken socket
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadStatus::End;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// When a reply of size bytes must have been taken by the peer.
Clock::time_point ReplyDeadline(const ServerLimits& lim, size_t size) {
  const double seconds = static_cast<double>(size) / static_cast<double>(std::max<uint64_t>(lim.minReplyRate, 1));
  const auto atRate = std::chrono::duration<double>(std::min(seconds, 86400.0));
  return Clock::now() + lim.messageTimeout + std::chrono::duration_cast<Clock::duration>(atRate);
}

// Writes s whole by the deadline. A send that blocks would make progress whenever the peer
// takes a byte, so the socket is written without blocking and waited on here.
bool SendAll(int fd, const std::string& s, Clock::time_point deadline) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void Server::serveConn(const std::shared_ptr<Conn>& c) {
  Decoder dec(DecodeLimits{limits_.maxMessage, limits_.maxValues, 64});
  enum class Got { Value, DecodeError, End };
  // Until its first call is in, a connection has a fixed time for it; then it may wait the
  // idle time-out before each message.
  Clock::time_point firstCallBy;
  {
    std::lock_guard<std::mutex> l(c->callMu);
    firstCallBy = Clock::time_point(Clock::duration(c->lastCall)) + limits_.firstCallTimeout;
  }
  bool calledBefore = false;
  // Whose the peer is stays as it was at the first call that asked; a lookup that failed is
  // tried again at the next such call.
  bool mayChange = false, peerKnown = false;
  auto peerMayChange = [&] {
    uint32_t uid = 0;
    if (!peerKnown && util::LocalPeerUid(c->fd, &uid)) {
      peerKnown = true;
      mayChange = util::MayChangeAgent(uid);
    }
    return mayChange;
  };
  // Reads messages up to the next value message, storing the definitions on the way. A
  // message that fails to decode, definition or value, ends the read with its error; the
  // next read starts at the message after it, as every message is taken whole.
  auto readValue = [&](const Type* want, Value* out, std::string* err) {
    std::string body;
    for (;;) {
      auto idle = calledBefore ? Clock::now() + limits_.idleTimeout : firstCallBy;
      auto hard = calledBefore ? Clock::time_point::max() : firstCallBy;
      if (ReadMessage(c->fd, c->buf, c->off, limits_, idle, hard, &body) != ReadStatus::Ok) return Got::End;
      auto r = dec.Message(reinterpret_cast<const uint8_t*>(body.data()), body.size(), want, out, err);
      if (r == Decoder::Result::Definition) continue;
      return r == Decoder::Result::Value ? Got::Value : Got::DecodeError;
    }
  };
  // A whole call has been read (its header and its body, good or bad).
  auto noteCall = [&] {
    calledBefore = true;
    std::lock_guard<std::mutex> l(c->callMu);
    c->lastCall = Ticks(Clock::now());
  };

  // ended, when given, runs once the reply has the connection to itself and before it goes out.
  auto sendReply = [c, lim = limits_](const std::string& method, uint64_t seq, const std::string& error,
                                      const Value* reply, const std::function<void()>& ended = nullptr) {
    Value hdr = Value::Zero(kResponseType);
    hdr.Set("ServiceMethod", method).Set("Seq", seq);
    if (!error.empty()) hdr.Set("Error", error);
    Value empty = Value::Zero(kEmptyType);
    std::lock_guard<std::mutex> l(c->sendMu);
    if (ended) ended();
    if (c->broken) return;
    std::string out, err;
    if (!c->enc.Encode(hdr, out, &err) || !c->enc.Encode(error.empty() ? *reply : empty, out, &err)) {
      std::fprintf(stderr, "dplaneshell: encoding a reply of %s: %s\n", method.c_str(), err.c_str());
      c->broken = true;
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    }
    if (!SendAll(c->fd, out, ReplyDeadline(lim, out.size()))) {
      c->broken = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  };

  // Joins the threads of calls that have finished; with all, waits for every call first.
  auto reapCalls = [c](bool all) {
    std::vector<std::thread> done;
    {
      std::unique_lock<std::mutex> l(c->callMu);
      if (all) c->callCv.wait(l, [&] { return c->inFlight == 0; });
      for (uint64_t id : c->finished) {
        auto it = c->calls.find(id);
        if (it == c->calls.end()) continue;
        done.push_back(std::move(it->second));
        c->calls.erase(it);
      }
      c->finished.clear();
      if (all) {
        for (auto& [id, t] : c->calls) done.push_back(std::move(t));
        c->calls.clear();
      }
    }
    for (auto& t : done) t.join();
  };

  for (;;) {
    Value hdr;
    std::string err;
    if (readValue(&kRequestType, &hdr, &err) != Got::Value) break;
    const std::string method = hdr.Str("ServiceMethod");
    const uint64_t seq = hdr.Uint("Seq");

    const Handler* h = nullptr;
    std::string callErr;
    auto dot = method.rfind('.');
    if (dot == std::string::npos) {
      callErr = "rpc: service/method request ill-formed: " + method;
    } else if (auto svc = registry_.find(method.substr(0, dot)); svc == registry_.end()) {
      callErr = "rpc: can't find service " + method;
    } else if (auto m = svc->second.find(method.substr(dot + 1)); m == svc->second.end()) {
      callErr = "rpc: can't find method " + method;
    } else {
      h = &m->second;
    }
    if (!h) {
      Value ignored;
      std::string e;
      if (readValue(nullptr, &ignored, &e) == Got::End) break;
      noteCall();
      sendReply(method, seq, callErr, nullptr);
      continue;
    }
    Value req;
    Got g = readValue(h->request, &req, &err);
    if (g == Got::End) break;
    noteCall();
    if (g == Got::DecodeError) {
      sendReply(method, seq, err, nullptr);
      continue;
    }
    if (h->changes && h->changes(req) && !peerMayChange()) {
      refusedCalls_.fetch_add(1);
      if (LogThisOne(g_refusedCalls))
        LOG_WARN("Shell call ", method, " refused: the peer is neither root nor the agent's user");
      sendReply(method, seq, kNotPermitted, nullptr);
      continue;
    }

    {
      std::unique_lock<std::mutex> l(c->callMu);
      // A peer that sends faster than its calls finish waits here, reading nothing more.
      c->callCv.wait(l, [&] { return c->inFlight < limits_.maxCallsPerConnection; });
      if (c->evicted) break;
      ++c->inFlight;
    }
    reapCalls(false);
    // Under callMu, so the call is in the table before it can report itself finished.
    std::lock_guard<std::mutex> l(c->callMu);
    uint64_t id = c->nextCall++;
    std::thread t([c, h, id, method, seq, req = std::move(req), sendReply]() {
      Value reply = Value::Zero(*h->reply);
      std::string e;
      try {
        e = h->fn(req, reply);
      } catch (const std::exception& ex) {
        LOG_ERRORF("%s() - Recovered from Panic %v", method, ex.what());
        LOG_INFO("Execution resumed.");
        e = "command failed: " + std::string(ex.what());
      } catch (...) {
        LOG_ERRORF("%s() - Recovered from Panic %v", method, "unknown exception");
        LOG_INFO("Execution resumed.");
        e = "command failed";
      }
      // The call counts as ended before its reply goes out, so a peer that has the reply finds
      // the connection without a call running; the reply being written keeps its send lock,
      // which eviction does not take from it.
      sendReply(method, seq, e, &reply, [&] {
        std::lock_guard<std::mutex> l(c->callMu);
        --c->inFlight;
        c->finished.push_back(id);
        c->callCv.notify_all();
      });
    });
    c->calls.emplace(id, std::move(t));
  }
  reapCalls(true);
  {
    std::lock_guard<std::mutex> l(c->callMu);
    c->closed = true;
  }
  ::close(c->fd);
  c->done.store(true);
}

}  // namespace dplaneshell
