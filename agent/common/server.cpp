#include "common/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "util/log.h"

namespace common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Server::Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();
  int fd = -1;
  std::thread thread;
};

struct Server::Conn {
  // Both released by the serving thread when the connection ends (the context holds three
  // descriptors of its own); the socket goes first, as it refers to the context.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::socket> socket = std::make_unique<tcp::socket>(*ioc);
  int fd = -1;  // -1 once the serving thread is about to close the socket (guarded by mu_)
  // Waiting for a request (from accept, and between requests) since waitingSince; an
  // evicted connection is being closed to make room. Guarded by mu_.
  bool waiting = true;
  bool evicted = false;
  Clock::time_point waitingSince;
  // Reading a request body or writing an answer, the peer's last byte moved at peerSince.
  bool onPeer = false;
  Clock::time_point peerSince;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string FormatRemote(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Splits the request target into decoded path and raw query. An absolute-form target
// ("http://host/p") is reduced to its path. False when the path holds a bad escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return UnescapePath(target.substr(0, q), path);
}

// Parses one request straight into a Request (beast's own field container caps a single
// field at 64 KiB; the head limit here is for the head as a whole).
// The request-body memory of all connections together: a parser charges what its body
// holds and gives it back when the request is done.
class BodyCharge {
 public:
  BodyCharge(std::atomic<size_t>& used, size_t limit) : used_(used), limit_(limit) {}
  ~BodyCharge() { used_.fetch_sub(held_); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  // Grows the charge to total bytes; false (and nothing charged) when that passes the limit.
  bool Hold(size_t total) {
    if (total <= held_) return true;
    size_t more = total - held_;
    size_t cur = used_.load();
    do {
      if (cur + more > limit_) return false;
    } while (!used_.compare_exchange_weak(cur, cur + more));
    held_ = total;
    return true;
  }

 private:
  std::atomic<size_t>& used_;
  const size_t limit_;
  size_t held_ = 0;
};

class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(Request& r, BodyCharge& charge) : r_(r), charge_(charge) {}

 private:
  static std::string_view Sv(beast::string_view v) { return {v.data(), v.size()}; }
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    r_.method = Sv(method);
    r_.target = Sv(target);
    r_.version = version == 10 ? 10 : 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    r_.header.Add(Sv(name), Sv(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, beast::error_code& ec) override {
    if (len && *len < (1u << 24)) {
      if (!charge_.Hold(static_cast<size_t>(*len))) {
        ec = http::error::body_limit;
        return;
      }
      r_.body.reserve(static_cast<size_t>(*len));
    }
  }
  size_t Append(beast::string_view body, beast::error_code& ec) {
    // Charged at the capacity the body will have, which is what it really holds.
    size_t need = r_.body.size() + body.size();
    size_t cap = need <= r_.body.capacity() ? r_.body.capacity() : std::max(need, 2 * r_.body.capacity());
    if (!charge_.Hold(cap)) {
      ec = http::error::body_limit;
      return 0;
    }
    r_.body.reserve(cap);
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& r_;
  BodyCharge& charge_;
};

using util::log::LogThisOne;

// One connection served synchronously on its own thread. Every read and write is an
// asynchronous operation run to completion on the connection's private io_context, which
// is how the deadlines of beast::tcp_stream apply to a thread-per-connection server.
template <class Stream>
class Session {
 public:
  // Called when the connection starts waiting for a request, when a whole request head
  // has come (false: the connection was closed meanwhile to make room), and while a body
  // is read or an answer written: true when a byte moved (or the transfer starts), false
  // when the transfer ends; and when a connection is closed for a body that came too slowly.
  struct Gate {
    std::function<void()> waiting;
    std::function<bool()> busy;
    std::function<void(bool)> peer;
    std::function<void()> slowBody;
  };

  Session(asio::io_context& ioc, Stream& stream, beast::tcp_stream& tcp, const ServerOptions& opts,
          const HandlerFunc& handler, bool tls, std::atomic<size_t>& bodyBytes, Gate gate, Clock::time_point accepted)
      : ioc_(ioc),
        stream_(stream),
        tcp_(tcp),
        opts_(opts),
        handler_(handler),
        tls_(tls),
        bodyBytes_(bodyBytes),
        gate_(std::move(gate)),
        firstHeadDeadline_(accepted + opts.headerTimeout) {}

  void Run() {
    if (tls_ && !Handshake()) return;
    bool first = true;
    while (ServeOne(first)) first = false;
    if (tls_) Shutdown();
  }

 private:
  template <class Start>
  beast::error_code RunOp(Clock::time_point deadline, Start&& start) {
    beast::error_code result = asio::error::would_block;
    tcp_.expires_at(deadline);
    start([&result](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    tcp_.expires_never();
    return result;
  }

  bool Handshake();
  void Shutdown();

  // Written piece by piece so that a peer that takes nothing can be told from a slow one.
  bool WriteAll(std::string_view data) {
    const auto deadline = Clock::now() + opts_.writeTimeout;
    gate_.peer(true);
    while (!data.empty()) {
      size_t n = 0;
      auto ec = RunOp(deadline, [&](auto h) {
        stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                 [&n, h](beast::error_code e, size_t k) mutable {
                                   n = k;
                                   h(e, k);
                                 });
      });
      if (ec) break;
      data.remove_prefix(n);
      gate_.peer(true);
    }
    gate_.peer(false);
    return data.empty();
  }

  // Writes a complete plain-text answer of the server itself (errors before any handler).
  void WriteSimple(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    WriteAll(out);
  }

  bool ServeOne(bool first);

  asio::io_context& ioc_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
  const ServerOptions& opts_;
  const HandlerFunc& handler_;
  bool tls_;
  std::atomic<size_t>& bodyBytes_;
  Gate gate_;
  const Clock::time_point firstHeadDeadline_;
  beast::flat_buffer buf_;
};

template <class Stream>
bool Session<Stream>::Handshake() {
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    auto ec = RunOp(firstHeadDeadline_, [&](auto h) {
      stream_.async_handshake(asio::ssl::stream_base::server, [h](beast::error_code e) mutable { h(e, 0); });
    });
    if (ec) LOG_DEBUG("TLS handshake failed: ", ec.message());
    return !ec;
  }
  return true;
}

template <class Stream>
void Session<Stream>::Shutdown() {
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    RunOp(Clock::now() + std::chrono::seconds(1),
          [&](auto h) { stream_.async_shutdown([h](beast::error_code e) mutable { h(e, 0); }); });
  }
}

template <class Stream>
bool Session<Stream>::ServeOne(bool first) {
  // The first request's head must be whole within the head time-out of the accept; a later
  // one may start within the idle time-out, and its head then has the head time-out. The
  // read time-out covers the whole request from its first byte.
  if (!first) gate_.waiting();
  if (buf_.size() == 0) {
    auto until = first ? firstHeadDeadline_ : Clock::now() + opts_.idleTimeout;
    auto ec = RunOp(until, [&](auto h) {
      stream_.async_read_some(buf_.prepare(8192), [this, h](beast::error_code e, size_t n) mutable {
        buf_.commit(n);
        h(e, n);
      });
    });
    if (ec) return false;
  }
  const Clock::time_point started = Clock::now();
  Clock::time_point deadline = started + opts_.readTimeout;
  Clock::time_point headDeadline = std::min(deadline, first ? firstHeadDeadline_ : started + opts_.headerTimeout);
  BodyCharge charge(bodyBytes_, opts_.bodyMemoryLimit);  // declared first: outlives the body
  Request req;
  RequestParser parser(req, charge);
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts_.headerLimit, UINT32_MAX)));
  parser.body_limit(opts_.bodyLimit);
  auto ec = RunOp(headDeadline, [&](auto h) { http::async_read_header(stream_, buf_, parser, h); });
  if (!ec && !gate_.busy()) return false;
  if (ec == http::error::header_limit) {
    WriteSimple(431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == http::error::body_limit) {  // a declared length past a limit
    WriteSimple(413, "413 Request Entity Too Large");
    return false;
  }
  if (ec) {
    if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
      WriteSimple(400, "400 Bad Request");
    }
    return false;
  }
  if (!parser.is_done()) {
    if (req.version == 11 && beast::iequals(req.header.Get("Expect"), "100-continue")) {
      if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // Read piece by piece, for the same reason as the answer is written so. Each byte of
    // the body that has come buys 1/minBodyRate s more past the grace time.
    const Clock::time_point bodyStart = Clock::now();
    Clock::time_point until = deadline;
    gate_.peer(true);
    while (!parser.is_done()) {
      until = deadline;
      if (opts_.minBodyRate > 0) {
        auto earned = std::chrono::milliseconds(static_cast<int64_t>(static_cast<uint64_t>(req.body.size()) * 1000 /
                                                                     static_cast<uint64_t>(opts_.minBodyRate)));
        until = std::min(deadline, bodyStart + opts_.bodyRateGrace + earned);
      }
      ec = RunOp(until, [&](auto h) { http::async_read_some(stream_, buf_, parser, h); });
      if (ec) break;
      gate_.peer(true);
    }
    gate_.peer(false);
    if (ec == http::error::body_limit) {
      WriteSimple(413, "413 Request Entity Too Large");
      return false;
    }
    if (ec == beast::error::timeout && until < deadline) gate_.slowBody();
    if (ec) return false;
  }

  req.tls = tls_;
  beast::error_code epErr;
  auto ep = tcp_.socket().remote_endpoint(epErr);
  if (!epErr) req.remoteAddr = FormatRemote(ep);
  auto local = tcp_.socket().local_endpoint(epErr);
  if (!epErr) req.localPort = local.port();
  req.fd = tcp_.socket().native_handle();
  if (!SplitTarget(req.target, req.path, req.rawQuery)) {
    WriteSimple(400, "400 Bad Request");
    return false;
  }
  bool keepAlive = parser.keep_alive();
  bool head = req.method == "HEAD";
  bool chunked = false;
  bool writeFailed = false;

  ResponseWriter w([&](const ResponseWriter& rw, std::string_view chunk, bool firstSend, bool final) {
    std::string out;
    if (firstSend) {
      int status = rw.status();
      bool bodyOk = BodyAllowed(status);
      if (rw.header().Get("Connection") == "close") keepAlive = false;
      if (!final && bodyOk && !head) {
        if (req.version == 11) {
          chunked = true;
        } else {
          keepAlive = false;  // the body ends with the connection
        }
      }
      out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
      Header h = rw.header();
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
      h.Del("Connection");
      if (bodyOk && !h.Has("Content-Type") && !chunk.empty()) {
        h.Set("Content-Type", ResponseWriter::DetectContentType(chunk));
      }
      if (!h.Has("Date")) h.Set("Date", HttpDate());
      for (const auto& [k, v] : h.Fields()) out += k + ": " + v + "\r\n";
      if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (final && bodyOk) {
        out += "Content-Length: " + std::to_string(chunk.size()) + "\r\n";
      }
      if (!keepAlive) {
        out += "Connection: close\r\n";
      } else if (req.version == 10) {
        out += "Connection: keep-alive\r\n";
      }
      out += "\r\n";
      if (!bodyOk || head) chunk = {};
    } else if (head || !BodyAllowed(rw.status())) {
      chunk = {};
    }
    if (chunked) {
      if (!chunk.empty()) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", chunk.size());
        out += len;
        out.append(chunk);
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out.append(chunk);
    }
    if (!WriteAll(out)) {
      writeFailed = true;
      return false;
    }
    return true;
  });

  try {
    handler_(w, req);
  } catch (const std::exception& e) {
    LOG_ERROR("HTTP handler for ", req.path, " failed: ", e.what());
    if (w.flushed()) return false;
    WriteSimple(500, "500 Internal Server Error");
    return false;
  } catch (...) {
    LOG_ERROR("HTTP handler for ", req.path, " failed");
    if (w.flushed()) return false;
    WriteSimple(500, "500 Internal Server Error");
    return false;
  }
  if (!w.Finish() || writeFailed) return false;
  return keepAlive;
}

}  // namespace

Server::Server(ServerOptions opts, HandlerFunc handler) : opts_(std::move(opts)), handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

std::string Server::Start() {
  if (!opts_.certPem.empty()) {
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx->use_certificate_chain(asio::buffer(opts_.certPem));
      ctx->use_private_key(asio::buffer(opts_.keyPem), asio::ssl::context::pem);
      tls_ = std::move(ctx);
    } catch (const std::exception& e) {
      return std::string("tls: ") + e.what();
    }
  }
  uint16_t port = opts_.port;
  for (size_t i = 0; i < opts_.addresses.size(); ++i) {
    auto l = std::make_unique<Listener>();
    beast::error_code ec;
    auto addr = asio::ip::make_address(opts_.addresses[i], ec);
    if (ec) return "listen tcp " + opts_.addresses[i] + ": " + ec.message();
    tcp::endpoint ep(addr, port);
    std::string where = "listen tcp " + FormatRemote(ep);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && addr.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (i > 0 &&
          (ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported)) {
        LOG_WARN(where, ": ", ec.message(), "; not listening there");
        continue;
      }
      for (auto& done : listeners_) done->acceptor.close(ec);
      listeners_.clear();
      return where + ": " + ec.message();
    }
    if (port == 0) port = l->acceptor.local_endpoint().port();
    l->fd = l->acceptor.native_handle();
    l->protocol = ep.protocol();
    listeners_.push_back(std::move(l));
  }
  port_ = port;
  for (auto& l : listeners_) {
    Listener* lp = l.get();
    lp->thread = std::thread([this, lp] { AcceptLoop(lp); });
  }
  return "";
}

void Server::SetupFailed(const char* what, const std::string& error) {
  uint64_t n = setupFailures_.fetch_add(1) + 1;
  if (LogThisOne(n)) LOG_ERROR("HTTP ", what, " failed (", n, " so far): ", error);
}

bool Server::EvictOldestWaitingLocked() {
  // Waiting for a request, or stalled on a peer that moves no byte of its body or answer:
  // the one idle the longest gives way.
  const auto now = Clock::now();
  std::shared_ptr<Conn> oldest;
  Clock::time_point oldestSince;
  for (auto& c : conns_) {
    if (c->done.load() || c->evicted || c->fd < 0) continue;
    Clock::time_point since;
    if (c->waiting) {
      since = c->waitingSince;
    } else if (c->onPeer && now - c->peerSince >= opts_.peerStallTimeout) {
      since = c->peerSince;
    } else {
      continue;
    }
    if (!oldest || since < oldestSince) {
      oldest = c;
      oldestSince = since;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  ++closing_;
  ::shutdown(oldest->fd, SHUT_RDWR);  // its thread sees the end of the stream and finishes
  uint64_t n = evicted_.fetch_add(1) + 1;
  if (LogThisOne(n)) {
    LOG_WARN("HTTP connection closed to make room: ", oldest->waiting ? "no request after a wait" : "its peer stalled",
             " (", n, " so far)");
  }
  return true;
}

bool Server::MakeRoom() {
  std::unique_lock<std::mutex> lk(mu_);
  // A connection being closed no longer takes a slot, so the next caller need not wait for
  // its thread to end; as many as the slots may be closing at once.
  while (!stopping_.load() &&
         (live_ - closing_ >= opts_.maxConnections || live_ >= 2 * opts_.maxConnections)) {
    if (live_ - closing_ >= opts_.maxConnections) EvictOldestWaitingLocked();
    // Woken when a connection ends, or starts waiting and so can be made to give way; a
    // connection whose peer stalls becomes one that can give way without a signal.
    slotFreed_.wait_for(lk, std::chrono::milliseconds(100));
  }
  return !stopping_.load();
}

bool Server::BackOff(std::chrono::milliseconds& pause) {
  pause = std::clamp(pause * 2, kAcceptBackoffMin, kAcceptBackoffMax);
  std::unique_lock<std::mutex> lk(mu_);
  if (stopping_.load()) return false;
  // A connection that ends gives its descriptors back: the next try comes then.
  slotFreed_.wait_for(lk, pause);
  return !stopping_.load();
}

void Server::AcceptLoop(Listener* l) {
  std::chrono::milliseconds pause{0};
  while (!stopping_.load()) {
    // The connection's I/O context (three descriptors) is made once a caller waits and
    // before it is taken, so a waiting accept holds no descriptors, and a caller that comes
    // while the process is out of them stays in the backlog until there is room, rather than
    // being taken and reset.
    pollfd waiting{l->fd, POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
      SetupFailed("accept", std::strerror(errno));
      if (!BackOff(pause)) break;
      continue;
    }
    if (stopping_.load()) break;
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>();
    } catch (const std::exception& e) {
      // Out of descriptors or memory: the longest-silent connection gives its up.
      SetupFailed("connection set-up", e.what());
      {
        std::lock_guard<std::mutex> lk(mu_);
        EvictOldestWaitingLocked();
      }
      if (!BackOff(pause)) break;
      continue;
    }
    int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_.load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int e = errno;
      SetupFailed("accept", std::strerror(e));
      if (e == EMFILE || e == ENFILE) {
        std::lock_guard<std::mutex> lk(mu_);
        EvictOldestWaitingLocked();
      }
      if (!BackOff(pause)) break;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // With every slot taken by connections that are answering, this one waits here.
    if (!MakeRoom()) {
      ::close(fd);
      break;
    }
    ReapFinished();
    beast::error_code ec;
    c->socket->assign(l->protocol, fd, ec);
    if (ec) {
      ::close(fd);
      SetupFailed("connection set-up", ec.message());
      continue;
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_.load()) break;
    c->fd = c->socket->native_handle();
    c->waitingSince = Clock::now();
    conns_.push_back(c);
    ++live_;
    try {
      c->thread = std::thread([this, c] {
        Serve(c);
        // The connection's descriptors go now, not when the thread is joined.
        c->socket.reset();
        c->ioc.reset();
        c->done.store(true);
        {
          std::lock_guard<std::mutex> g(mu_);
          --live_;
          if (c->evicted) --closing_;
        }
        slotFreed_.notify_all();
      });
    } catch (const std::exception& e) {
      conns_.pop_back();
      --live_;
      c->fd = -1;
      lk.unlock();
      c->socket.reset();
      c->ioc.reset();
      SetupFailed("connection thread", e.what());
      if (!BackOff(pause)) break;
    }
  }
}

void Server::Serve(const std::shared_ptr<Conn>& c) {
  Clock::time_point accepted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    accepted = c->waitingSince;
  }
  Conn* cp = c.get();
  auto waiting = [this, cp] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cp->waiting = true;
      cp->waitingSince = Clock::now();
    }
    slotFreed_.notify_all();
  };
  auto busy = [this, cp] {
    std::lock_guard<std::mutex> lk(mu_);
    if (cp->evicted) return false;
    cp->waiting = false;
    return true;
  };
  auto peer = [this, cp](bool moving) {
    std::lock_guard<std::mutex> lk(mu_);
    cp->onPeer = moving;
    cp->peerSince = Clock::now();
  };
  auto slowBody = [this] {
    uint64_t n = slowBodies_.fetch_add(1) + 1;
    if (LogThisOne(n)) LOG_WARN("HTTP connection closed: its request body came too slowly (", n, " so far)");
  };
  try {
    c->socket->set_option(tcp::no_delay(true));
    beast::tcp_stream tcp(std::move(*c->socket));
    if (tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *tls_);
      auto& lowest = beast::get_lowest_layer(stream);
      Session<beast::ssl_stream<beast::tcp_stream>> s(*c->ioc, stream, lowest, opts_, handler_, true, bodyBytes_,
                                                      {waiting, busy, peer, slowBody}, accepted);
      s.Run();
      std::lock_guard<std::mutex> lk(mu_);
      c->fd = -1;
    } else {
      Session<beast::tcp_stream> s(*c->ioc, tcp, tcp, opts_, handler_, false, bodyBytes_,
                                   {waiting, busy, peer, slowBody}, accepted);
      s.Run();
      std::lock_guard<std::mutex> lk(mu_);
      c->fd = -1;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("HTTP connection: ", e.what());
    std::lock_guard<std::mutex> lk(mu_);
    c->fd = -1;
  }
}

void Server::ReapFinished() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

size_t Server::liveConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (auto& c : conns_) n += c->done.load() ? 0 : 1;
  return n;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lk(mu_);  // no accept loop misses the wake-up
  }
  slotFreed_.notify_all();
  for (auto& l : listeners_) {
    if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
  }
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    beast::error_code ec;
    l->acceptor.close(ec);
  }
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The serving thread clears fd under mu_ before it closes the socket, so a live fd
    // here still belongs to its connection.
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    all.swap(conns_);
  }
  for (auto& c : all) c->thread.join();
}

long ParseRequest(std::string_view bytes, const ServerOptions& opts, Request& req) {
  std::atomic<size_t> held{0};
  BodyCharge charge(held, opts.bodyMemoryLimit);
  RequestParser parser(req, charge);
  parser.eager(true);
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.headerLimit, UINT32_MAX)));
  parser.body_limit(opts.bodyLimit);
  size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    size_t n = parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != http::error::need_more) return -1;
    if (!parser.is_done() && (n == 0 || used == bytes.size())) return 0;
  }
  if (!SplitTarget(req.target, req.path, req.rawQuery)) return -1;
  return static_cast<long>(used);
}

}  // namespace common
