#include "common/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/router.h"
#include "common/service.h"

namespace common {
namespace {

// One request on a fresh connection; the raw answer.
std::string Get(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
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

  // An idle kept-alive connection does not hold Stop up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(srv->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (int i = 0; i < 200 && srv->liveConnections() == 0; ++i) usleep(5000);
  srv->Stop();
  EXPECT_EQ(srv->liveConnections(), 0u);
  ::close(fd);
  SetRouteHandler("/oper/query/status", nullptr);
}

}  // namespace
}  // namespace common
