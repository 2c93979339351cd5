#include "common/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/router.h"
#include "common/service.h"
#include "util/testutil.h"

namespace common {
namespace {

// A connected loopback client socket with a minute's receive time-out; -1 when refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{util::testing::kWaitLimit.count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <typename F>
bool Eventually(F f) {
  return util::testing::WaitUntil(f);
}

// One request on a fresh connection; the raw answer.
std::string Get(uint16_t port, const std::string& target) {
  std::string out;
  int fd = Connect(port);
  if (fd < 0) return out;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(CleanPath, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"},         {"/", "/"},        {"//a", "/a"},      {"/a/./b", "/a/b"},
               {"/a/../b", "/b"}, {"/../a", "/a"},   {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},
               {"a", "/a"},       {"/a/b/..", "/a"}, {"/.", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The Host must name the service exactly: a name that only starts like a loopback name is
// another site's.
TEST(OwnHost, ExactNamesWithTheServicePort) {
  struct Case {
    const char* host;
    bool own;
  } cases[] = {
      {"localhost:9091", true},
      {"LOCALHOST:9091", true},
      {"127.0.0.1:9091", true},
      {"[::1]:9091", true},
      {"127.0.0.1.evil.example:9091", false},
      {"localhost.evil.example:9091", false},
      {"localhost:9091.evil.example", false},
      {"localhost:90910", false},
      {"localhost:909", false},
      {"localhost:9092", false},
      {"localhost", false},
      {"localhost:", false},
      {"[::1]", false},
      {"[0:0:0:0:0:0:0:1]:9091", false},
      {"127.1:9091", false},
      {" localhost:9091", false},
      {"localhost:9091 ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnHost(c.host, 9091), c.own) << c.host;
  EXPECT_FALSE(IsOwnHost("localhost:0", 0)) << "a request that came from no socket";
}

TEST(RouterMatch, ExactBeforeLongestSubtree) {
  Router r;
  int hit = 0;
  r.Handle("/x/", [&](ResponseWriter&, Request&) { hit = 1; });
  r.HandleSubtree("/x/", [&](ResponseWriter&, Request&) { hit = 2; });
  r.HandleSubtree("/x/y/", [&](ResponseWriter&, Request&) { hit = 3; });
  for (auto [path, want] : {std::pair{"/x/", 1}, std::pair{"/x/a", 2}, std::pair{"/x/y/z", 3}}) {
    ResponseWriter w;
    Request q;
    q.path = path;
    r.ServeHTTP(w, q);
    EXPECT_EQ(hit, want) << path;
  }
  ResponseWriter w;
  Request q;
  q.path = "/nope";
  r.ServeHTTP(w, q);
  EXPECT_EQ(w.status(), 404);
}

// Many clients at once while the route table answers; then Stop with connections open.
TEST(ServerThreads, ConcurrentClientsAndStop) {
  std::atomic<int> served{0};
  SetRouteHandler("/oper/query/status", [&](ResponseWriter& w, Request&) {
    ++served;
    w.Write("status");
  });
  Router router = BuildServiceRouter();
  auto srv = std::make_unique<Server>(LocalServiceOptions(0),
                                      [&router](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); });
  ASSERT_EQ(srv->Start(), "");
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (Get(srv->port(), j % 2 ? "/oper/query/status" : "/").find("200 OK") != std::string::npos) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(served.load(), 80);

  // An idle kept-alive connection does not hold Stop up. The callers' connections end first
  // (their threads may still be finishing), so that the one counted is the idle one.
  ASSERT_TRUE(Eventually([&] { return srv->liveConnections() == 0; }));
  int fd = Connect(srv->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return srv->liveConnections() == 1; }));
  srv->Stop();
  EXPECT_EQ(srv->liveConnections(), 0u);
  ::close(fd);
  SetRouteHandler("/oper/query/status", nullptr);
}


size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The peer has closed the connection (or reset it).
bool ClosedByPeer(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections past the cap make the longest-silent ones give way, a connection's
// descriptors go when it ends, and the request bodies of all connections share one memory
// budget.
TEST(ServerBounds, ConnectionsDescriptorsAndBodyMemory) {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  o.maxConnections = 4;
  o.headerTimeout = std::chrono::seconds(60);  // only making room closes a silent connection here
  o.bodyRateGrace = util::testing::kWaitLimit;
  o.bodyMemoryLimit = 1 << 20;
  Server srv(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
  ASSERT_EQ(srv.Start(), "");
  const size_t base = OpenDescriptors();

  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(Connect(srv.port()));
    ASSERT_GE(idle.back(), 0);
    // One at a time, so that the order in which they were accepted is the order here.
    const size_t live = std::min(i + 1, 4);
    const uint64_t evicted = std::max(i - 3, 0);
    ASSERT_TRUE(Eventually([&] { return srv.liveConnections() == live && srv.connectionsEvicted() == evicted; }));
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Eventually([&] { return ClosedByPeer(idle[i]) == (i < 6); })) << i;
  // The last caller is counted once its connection is set up, which may come after the one
  // it displaced has ended.
  EXPECT_TRUE(Eventually([&] { return srv.liveConnections() == 4u; })) << srv.liveConnections();
  // Ten client sockets, and for each served connection its socket and its I/O context.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= base + 10 + 4 * 4; })) << OpenDescriptors() - base;
  // A caller with a request is served at once, in place of the longest-silent one.
  EXPECT_NE(Get(srv.port(), "/").find("200 OK"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return ClosedByPeer(idle[6]); }));
  EXPECT_FALSE(ClosedByPeer(idle[9]));
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return srv.liveConnections() == 0 && OpenDescriptors() <= base; }))
      << OpenDescriptors() - base << " descriptors left after every connection ended";

  // 700,000 bytes declared twice: the second does not fit in 1 MiB while the first is held.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 700000\r\n\r\n";
  int first = Connect(srv.port());
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, (head + "b").data(), head.size() + 1, MSG_NOSIGNAL), static_cast<ssize_t>(head.size() + 1));
  ASSERT_TRUE(Eventually([&] { return srv.bodyBytesHeld() >= 700000; }));
  int second = Connect(srv.port());
  ASSERT_GE(second, 0);
  ASSERT_EQ(::send(second, (head + "b").data(), head.size() + 1, MSG_NOSIGNAL), static_cast<ssize_t>(head.size() + 1));
  char buf[4096];
  ssize_t n = ::recv(second, buf, sizeof buf, 0);
  EXPECT_NE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("413"), std::string::npos);
  ::close(second);
  const std::string body(700000 - 1, 'b');
  ASSERT_EQ(::send(first, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string answer;
  while ((n = ::recv(first, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(first);
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_NE(answer.find("700000"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return srv.bodyBytesHeld() == 0; }));
}

// A connection that is answering never gives way: with every slot busy, a new caller waits
// in the backlog until one is free, and the answers in progress all complete.
TEST(ServerBounds, BusyConnectionsAreNotClosedToMakeRoom) {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  o.maxConnections = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inHandler{0};
  Server srv(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ++inHandler;
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    w.Write("done " + r.path);
  });
  ASSERT_EQ(srv.Start(), "");
  std::vector<std::string> answers(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { answers[i] = Get(srv.port(), "/slow"); });
  ASSERT_TRUE(Eventually([&] { return inHandler.load() == 2; }));
  callers.emplace_back([&] { answers[2] = Get(srv.port(), "/fast"); });
  usleep(200000);
  EXPECT_EQ(srv.connectionsEvicted(), 0u);
  EXPECT_EQ(srv.liveConnections(), 2u);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_NE(answers[0].find("done /slow"), std::string::npos);
  EXPECT_NE(answers[1].find("done /slow"), std::string::npos);
  EXPECT_NE(answers[2].find("done /fast"), std::string::npos);
}

// A caller that starts a request and then stalls (sends no more of its body, or takes
// none of the answers it asked for) gives way to a new caller once every slot is taken; one
// whose body keeps coming, however slowly, is served to the end.
TEST(ServerBounds, StalledPeersGiveWayButSlowOnesAreServed) {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  o.maxConnections = 2;
  o.headerTimeout = util::testing::kWaitLimit;  // only making room closes a connection here
  o.bodyRateGrace = util::testing::kWaitLimit;
  o.peerStallTimeout = std::chrono::milliseconds(300);
  const std::string big(1 << 20, 'x');
  Server srv(o,
             [&](ResponseWriter& w, Request& r) { w.Write(r.path == "/big" ? big : std::to_string(r.body.size())); });
  ASSERT_EQ(srv.Start(), "");

  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    size_t bodyHeld;  // by all the connections once their heads are read
  } cases[] = {
      {"body announced, never sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", 200},
      {"answers asked for, never read", pipelined, 0},
  };
  uint64_t evicted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> stalled;
    for (size_t i = 0; i < o.maxConnections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(srv.port());
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      (void)::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      stalled.push_back(fd);
    }
    ASSERT_TRUE(
        Eventually([&] { return srv.liveConnections() == o.maxConnections && srv.bodyBytesHeld() >= c.bodyHeld; }));
    // Held for the read or write time-out (a minute) without giving way.
    EXPECT_NE(Get(srv.port(), "/").find("200 OK"), std::string::npos);
    EXPECT_GT(srv.connectionsEvicted(), evicted);
    evicted = srv.connectionsEvicted();
    for (int fd : stalled) ::close(fd);
    ASSERT_TRUE(Eventually([&] { return srv.liveConnections() == 0; }));
  }

  // A body that trickles in over several stall times is read to its end, while a new caller
  // waits for the slot.
  o.maxConnections = 1;
  o.peerStallTimeout = std::chrono::seconds(5);
  Server one(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
  ASSERT_EQ(one.Start(), "");
  int slow = Connect(one.port());
  ASSERT_GE(slow, 0);
  // Chunked, so that the body memory held shows when the server is reading the body (and so
  // is no longer waiting for a request).
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "1\r\nb\r\n";
  ASSERT_EQ(::send(slow, (head + chunk).data(), head.size() + chunk.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size() + chunk.size()));
  ASSERT_TRUE(Eventually([&] { return one.bodyBytesHeld() > 0; }));
  std::string second;
  std::thread caller([&] { second = Get(one.port(), "/"); });
  for (int i = 1; i < 12; ++i) {
    usleep(100000);
    EXPECT_EQ(::send(slow, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
  }
  EXPECT_EQ(::send(slow, "0\r\n\r\n", 5, MSG_NOSIGNAL), 5);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(slow, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(slow);
  caller.join();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n12"), std::string::npos) << answer;
  EXPECT_NE(second.find("200 OK"), std::string::npos);
  EXPECT_EQ(one.connectionsEvicted(), 0u);
}

// A body that trickles in (a byte now and then, so its peer never stalls) is closed once
// the grace time is over and gives its share of the body memory back, so that other
// bodies fit again; a body that has come at the rate is read to its end long past the grace
// time, however slowly its last bytes come.
TEST(ServerTimeouts, BodiesComeAtTheMinimumRate) {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  o.readTimeout = 2 * util::testing::kWaitLimit;  // only the rate closes a connection here
  o.bodyMemoryLimit = 1 << 20;
  o.bodyRateGrace = std::chrono::seconds(2);
  o.minBodyRate = 1024;
  Server srv(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
  ASSERT_EQ(srv.Start(), "");
  auto post = [&](const std::string& body) {
    int fd = Connect(srv.port());
    std::string req =
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };

  // Two bodies declared at half the budget each take all of it with their first byte.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 524288\r\n\r\nb";
  int trickle[2];
  for (int& fd : trickle) {
    fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // A byte every 100 ms on each (without the limit they would be held for the read time-out).
  auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100)) {
      last = std::chrono::steady_clock::now();
      for (int fd : trickle) (void)::send(fd, "b", 1, MSG_NOSIGNAL);
    }
    return ClosedByPeer(trickle[0]) && ClosedByPeer(trickle[1]);
  }));
  for (int fd : trickle) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return srv.bodyBytesHeld() == 0; }));
  EXPECT_EQ(srv.slowBodies(), 2u);
  EXPECT_NE(post(std::string(600000, 'c')).find("\r\n\r\n600000"), std::string::npos);

  // 64 KiB at once earns a minute: the rest comes a byte every 100 ms, past the grace time.
  int steady = Connect(srv.port());
  ASSERT_GE(steady, 0);
  const std::string first =
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 65566\r\n\r\n" + std::string(65536, 's');
  ASSERT_EQ(::send(steady, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  for (int i = 0; i < 30; ++i) {
    usleep(100000);
    ASSERT_EQ(::send(steady, "s", 1, MSG_NOSIGNAL), 1) << i;
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(steady, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(steady);
  EXPECT_NE(answer.find("\r\n\r\n65566"), std::string::npos) << answer;
  EXPECT_EQ(srv.slowBodies(), 2u);
}

// A connection that does not send a whole request head within the head time-out is
// closed, however slowly it trickles: the first head from the accept, a later head on a
// kept-alive connection from its first byte. One that does is answered.
TEST(ServerTimeouts, WholeHeadWithinTheHeadTimeout) {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  o.headerTimeout = std::chrono::milliseconds(300);
  // Only the head time-out closes a connection here.
  o.readTimeout = o.idleTimeout = util::testing::kWaitLimit;
  Server srv(o, [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ASSERT_EQ(srv.Start(), "");
  int silent = Connect(srv.port());
  int trickle = Connect(srv.port());
  int kept = Connect(srv.port());
  const std::string first = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(kept, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string answer;
  char buf[512];
  ssize_t got;
  while (answer.find("\r\n\r\nok") == std::string::npos && (got = ::recv(kept, buf, sizeof buf, 0)) > 0) {
    answer.append(buf, static_cast<size_t>(got));
  }
  ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;

  auto t0 = std::chrono::steady_clock::now();
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  bool cut = false, keptCut = false;
  for (size_t i = 0; i < 40 && !(cut && keptCut); ++i) {
    const char* byte = i < head.size() ? &head[i] : "a";
    cut = cut || ::send(trickle, byte, 1, MSG_NOSIGNAL) != 1 || ClosedByPeer(trickle);
    keptCut = keptCut || ::send(kept, byte, 1, MSG_NOSIGNAL) != 1 || ClosedByPeer(kept);
    usleep(20000);
  }
  // A server that ignored the option, or gave a later head the read time-out, would hold
  // these connections for the default head time-out or longer.
  const auto limit = ServerOptions{}.headerTimeout;
  EXPECT_TRUE(util::testing::WaitUntil([&] { return ClosedByPeer(trickle); }, limit));
  EXPECT_TRUE(util::testing::WaitUntil([&] { return ClosedByPeer(silent); }, limit));
  EXPECT_TRUE(util::testing::WaitUntil([&] { return ClosedByPeer(kept); }, limit)) << "the kept-alive connection";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, limit);
  EXPECT_NE(Get(srv.port(), "/").find("200 OK"), std::string::npos);
  ::close(silent);
  ::close(trickle);
  ::close(kept);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The process's soft descriptor limit set to soft until Restore() or the end of the scope.
class SoftFdLimit {
 public:
  explicit SoftFdLimit(rlim_t soft) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = soft;
    set_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~SoftFdLimit() { Restore(); }
  SoftFdLimit(const SoftFdLimit&) = delete;
  SoftFdLimit& operator=(const SoftFdLimit&) = delete;
  bool Set() const { return set_; }
  void Restore() {
    if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
    set_ = false;
  }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// A server on 127.0.0.1 that answers "ok", started and past its first answer; null when not.
std::unique_ptr<Server> OkServer() {
  ServerOptions o = LocalServiceOptions(0);
  o.addresses = {"127.0.0.1"};
  auto srv = std::make_unique<Server>(o, [](ResponseWriter& w, Request&) { w.Write("ok"); });
  if (srv->Start() != "" || Get(srv->port(), "/").find("200 OK") == std::string::npos ||
      !Eventually([&] { return srv->liveConnections() == 0; })) {
    return nullptr;
  }
  return srv;
}

// Out of descriptors: connections that cannot be set up are counted, the process goes on,
// and the service answers again once descriptors are free.
TEST(ServerBounds, OutOfDescriptorsIsCountedAndOutlived) {
  auto started = OkServer();
  ASSERT_TRUE(started);
  Server& srv = *started;

  // Client sockets made first; then room for a few more descriptors only.
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SoftFdLimit low(OpenDescriptors() + 6);  // one connection's socket and I/O context, and a little
  ASSERT_TRUE(low.Set());
  const sockaddr_in sa = Loopback(srv.port());
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  bool failed = Eventually([&] { return srv.setupFailures() > 0; });
  low.Restore();
  EXPECT_TRUE(failed);
  for (int fd : clients) ::close(fd);
  EXPECT_NE(Get(srv.port(), "/").find("200 OK"), std::string::npos);
}

// A caller that comes while the process is out of descriptors waits in the backlog and is
// answered once there are descriptors again, rather than being taken and reset; the accept
// thread neither spins nor gives up meanwhile.
TEST(ServerBounds, CallerDuringExhaustionIsAnsweredAfterIt) {
  auto started = OkServer();
  ASSERT_TRUE(started);
  Server& srv = *started;

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval tv{util::testing::kWaitLimit.count(), 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SoftFdLimit low(OpenDescriptors() + 1);  // room for an accepted socket, not for its I/O context too
  ASSERT_TRUE(low.Set());
  const sockaddr_in sa = Loopback(srv.port());
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool sent = ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(client, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  bool failed = Eventually([&] { return srv.setupFailures() >= 3; });
  low.Restore();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(failed);
  EXPECT_LT(srv.setupFailures(), 200u) << "the accept thread backs off";
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

}  // namespace
}  // namespace common
