// The local services on real loopback sockets: routing, redirects, limits, time-outs, TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>

#include "common/service.h"
#include "util/props.h"
#include "util/testutil.h"

namespace common {
namespace {

// Parsed answer of one exchange. A status of 0 means no complete head arrived, including when the
// connection could not be made. When a header name repeats, the last value is kept.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int Connect(const std::string& addr, uint16_t port) {
  bool v6 = addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // The count of kWaitLimit goes into the seconds field. It bounds every recv on this socket, so a
  // server that never answers ends the read instead of hanging the test.
  timeval tv{util::testing::kWaitLimit.count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take fewer bytes than offered, so the loop sends the rest until the view is empty.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// end the test process. Returns false on an error or a zero-byte send.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (0) or recv fails, which includes the receive time-out set in
// Connect. A server that keeps the connection open therefore yields what arrived before the
// time-out. The helpers send "Connection: close" so the normal end is the server's close.
std::string ReadToEof(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Splits at the first blank line into head and rest. Returns a default Reply (status 0) when there
// is no blank line.
Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The status is read from offset 9, just after "HTTP/1.1 ". For example, "HTTP/1.1 404 Not
  // Found" gives atoi("404 Not Found") = 404. Lines shorter than 12 characters leave the status at
  // 0.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The value starts two characters after the colon, so exactly one space after "name:" is
    // expected.
    r.headers[k] = line.substr(c + 2);
  }
  std::string rest = raw.substr(end + 4);
  // operator[] adds an empty entry when the name is absent, so after this line the map always
  // holds "transfer-encoding". Tests look headers up the same way and read "" for a missing one.
  if (r.headers["transfer-encoding"] == "chunked") {
    size_t pos = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Each chunk starts with its size in hex on its own line. The zero-size chunk ends the body,
      // and any trailers after it are ignored.
      size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      r.body += rest.substr(eol + 2, len);
      // Skips the data and the CRLF after it. For example, "5\r\nhello\r\n0\r\n\r\n" takes
      // "hello", moves pos to 10, then reads the 0 and stops.
      pos = eol + 2 + len + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

// One request on its own connection ("Connection: close" added to the head), with the
// Host "localhost:<port>" unless another is given.
Reply Do(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
         const std::string& addr = "127.0.0.1", const std::string& host = "") {
  // A failed connection gives the default Reply, whose status is 0.
  int fd = Connect(addr, port);
  if (fd < 0) return {};
  // Content-Length is always sent, as "0" for an empty body, so the server never waits for a body
  // it cannot size.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? "localhost:" + std::to_string(port) : host) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  SendAll(fd, req);
  Reply r = Parse(ReadToEof(fd));
  ::close(fd);
  return r;
}

// Routes of later packages, filled for the test as those packages fill them.
void FillSlots() {
  // Each slot handler answers "path method rawQuery", so a test can tell from the body which route
  // ran and what it saw. For example, "DELETE /oper/query/status?x=1" answers "/oper/query/status
  // DELETE x=1", and an empty query leaves a trailing space.
  for (const char* p : {"/oper/query/status", "/oper/messages", "/logout", "/auth/lidp/authuser"}) {
    std::string path = p;
    SetRouteHandler(p, [path](ResponseWriter& w, Request& r) { w.Write(path + " " + r.method + " " + r.rawQuery); });
  }
}

// Each test gets a fresh server on port 0, so the kernel picks a free port, which is read back
// with port(). The slots are filled before the router is built, the same order
// KeepAliveAndStreamingAnswers keeps when it sets its own handler.
class LocalService : public ::testing::Test {
 protected:
  void SetUp() override {
    FillSlots();
    srv_ = std::make_unique<Server>(LocalServiceOptions(0),
                                    [r = BuildServiceRouter()](ResponseWriter& w, Request& q) { r.ServeHTTP(w, q); });
    // Start answers with error text, and an empty string means the server is listening.
    ASSERT_EQ(srv_->Start(), "");
  }
  std::unique_ptr<Server> srv_;
};

// Matching is exact and case-sensitive: no prefix match and no trailing-slash match. A path with
// "//", "." or ".." is answered with a 301 to its cleaned form, query kept. Percent escapes are
// decoded before matching, so "%6f" reaches "o". The redirect re-encodes CR and LF in upper-case
// hex. An absolute-form target is routed by its path.
TEST_F(LocalService, RouteTableMatching) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/", 200, "RootHandler\n", ""},
      {"POST", "/", 200, "RootHandler\n", ""},
      {"PROPFIND", "/", 200, "RootHandler\n", ""},
      {"GET", "/oper/query/status", 200, "/oper/query/status GET ", ""},
      {"DELETE", "/oper/query/status?x=1", 200, "/oper/query/status DELETE x=1", ""},
      {"GET", "/oper/query/status/", 404, "404 page not found\n", ""},
      {"GET", "/oper/query", 404, "404 page not found\n", ""},
      {"GET", "/OPER/messages", 404, "404 page not found\n", ""},
      {"GET", "//oper/messages", 301, "", "/oper/messages"},
      {"GET", "/oper/./messages?a=b", 301, "", "/oper/messages?a=b"},
      {"POST", "/oper/query/../messages", 301, "", "/oper/messages"},
      {"GET", "/%2e%2e/x%0d%0aSet-Cookie:%20a", 301, "", "/x%0D%0ASet-Cookie:%20a"},
      {"GET", "/%6fper/messages", 200, "/oper/messages GET ", ""},
      {"GET", "http://localhost:9091/oper/messages", 200, "/oper/messages GET ", ""},
      // Rows not filled by a later package yet answer like unknown paths.
      {"GET", "/policy", 404, "404 page not found\n", ""},
      // Only the index is served here; named profiles live on the TLS service.
      {"GET", "/debug/pprof/", 200, "", ""},
      {"GET", "/debug/pprof/heap", 404, "404 page not found\n", ""},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 0\n", ""},
  };
  for (const auto& c : cases) {
    Reply r = Do(srv_->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Redirect bodies are not compared, and the pprof index's body is checked only for a word
    // after the loop.
    if (c.status != 301 && c.target != "/debug/pprof/") {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
  }
  EXPECT_NE(Do(srv_->port(), "GET", "/debug/pprof/").body.find("cmdline"), std::string::npos);
  // The same router answers over IPv6 loopback.
  EXPECT_EQ(Do(srv_->port(), "GET", "/", "", "::1").body, "RootHandler\n");
}

// The table has a fixed shape: 25 rows, "/" first, the pprof index at position 13 and
// "/oper/clear-messages" last. SetRouteHandler refuses, returning false, a pattern that is not one
// of the rows.
TEST_F(LocalService, TableHasTwentyFiveRowsInOrder) {
  auto rows = httpHandlers();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows.front().pattern, "/");
  EXPECT_EQ(rows[13].pattern, "/debug/pprof/");
  EXPECT_EQ(rows.back().pattern, "/oper/clear-messages");
  EXPECT_FALSE(SetRouteHandler("/no/such/row", rootHandler));
}

// This test builds its own server after setting the handler, so the router it uses is made after
// that handler is in place.
TEST_F(LocalService, KeepAliveAndStreamingAnswers) {
  SetRouteHandler("/oper/preferences", [](ResponseWriter& w, Request& r) {
    w.Write("part1;");
    w.Flush();
    w.Write("part2;" + r.body);
  });
  Server srv(LocalServiceOptions(0), [r = BuildServiceRouter()](ResponseWriter& w, Request& q) { r.ServeHTTP(w, q); });
  ASSERT_EQ(srv.Start(), "");
  int fd = Connect("127.0.0.1", srv.port());
  ASSERT_GE(fd, 0);
  // Two requests pipelined on one connection; the second closes it.
  SendAll(fd,
          "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /oper/preferences HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  std::string raw = ReadToEof(fd);
  ::close(fd);
  // The search starts at 1 to skip the first status line, so the second answer is found by its
  // status line. This holds as long as the first body does not contain "HTTP/1.1".
  size_t second = raw.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  Reply a = Parse(raw.substr(0, second)), b = Parse(raw.substr(second));
  EXPECT_EQ(a.body, "RootHandler\n");
  // "RootHandler\n" is 12 bytes, so a handler that writes once and returns gets a Content-Length
  // answer. The second handler flushed before finishing, so its answer has to be chunked.
  EXPECT_EQ(a.headers["content-length"], "12");
  EXPECT_EQ(b.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(b.body, "part1;part2;abc");
}

// A HEAD answer carries the Content-Length a GET would have (12) but no body. The raw bytes must
// therefore end at the blank line after the head.
TEST_F(LocalService, HeadContinueAndHttp10) {
  int fd = Connect("127.0.0.1", srv_->port());
  SendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = ReadToEof(fd);
  ::close(fd);
  EXPECT_EQ(Parse(raw).headers["content-length"], "12");
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << "no body after the head";

  // A client that waits for "100 Continue" before sending its body.
  fd = Connect("127.0.0.1", srv_->port());
  SendAll(fd, "POST /oper/messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n");
  // One byte is kept back so the buffer stays NUL-terminated for EXPECT_STREQ. The interim line is
  // expected to arrive alone, before the body is sent.
  char buf[64] = {};
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "hi");
  EXPECT_EQ(Parse(ReadToEof(fd)).body, "/oper/messages POST ");
  ::close(fd);

  // HTTP/1.0 without keep-alive: the server closes after the answer.
  fd = Connect("127.0.0.1", srv_->port());
  SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
  Reply r = Parse(ReadToEof(fd));
  ::close(fd);
  EXPECT_EQ(r.body, "RootHandler\n");
  // An HTTP/1.0 request without keep-alive gets an explicit "Connection: close" and then end of
  // stream.
  EXPECT_EQ(r.headers["connection"], "close");
}

// The head-size limit lies between these two sizes: a header value of 1,000,000 bytes is accepted,
// and one of 1048576 + 10 bytes (2^20 plus 10) is answered with 431.
TEST_F(LocalService, HeaderLimit) {
  auto withHeader = [&](size_t n) {
    int fd = Connect("127.0.0.1", srv_->port());
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
    SendAll(fd, req);
    Reply r = Parse(ReadToEof(fd));
    ::close(fd);
    return r.status;
  };
  EXPECT_EQ(withHeader(1000000), 200);
  EXPECT_EQ(withHeader(1048576 + 10), 431);
}

// Both time-outs are 300 ms. A head that never ends is dropped silently once the read time-out
// passes. A request without "Connection: close" is answered and the connection left open until the
// idle time-out closes it, which is what ends ReadToEof there.
TEST(LocalServiceTimeouts, SlowAndIdleClientsAreDropped) {
  ServerOptions o = LocalServiceOptions(0);
  o.readTimeout = o.idleTimeout = std::chrono::milliseconds(300);
  Server srv(o, [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ASSERT_EQ(srv.Start(), "");
  // A head that never ends: the server closes without an answer.
  int fd = Connect("127.0.0.1", srv.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(ReadToEof(fd), "");
  ::close(fd);
  // A kept-alive connection is closed once idle.
  fd = Connect("127.0.0.1", srv.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply r = Parse(ReadToEof(fd));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  ::close(fd);
  // The server's count of open connections may fall after the client's close is seen, so it is
  // polled until zero rather than read once.
  EXPECT_TRUE(util::testing::WaitUntil([&] { return srv.liveConnections() == 0; })) << srv.liveConnections();
}

// An exception from a handler becomes a 500 for that request alone, and the next request on a new
// connection is served normally. A header line without a colon ("Host x") is a malformed head and
// gets 400.
TEST(LocalServiceErrors, HandlerFaultEndsOnlyThatRequest) {
  Server srv(LocalServiceOptions(0), [](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  });
  ASSERT_EQ(srv.Start(), "");
  EXPECT_EQ(Do(srv.port(), "GET", "/boom").status, 500);
  EXPECT_EQ(Do(srv.port(), "GET", "/").body, "fine");
  int fd = Connect("127.0.0.1", srv.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(Parse(ReadToEof(fd)).status, 400);
  ::close(fd);
}

// Listening sockets of this process's network namespace on port: "addr:port" as /proc shows them.
std::vector<std::string> Listeners(uint16_t port) {
  std::vector<std::string> out;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, st;
      ss >> sl >> local >> remote >> st;
      if (st != "0A") continue;  // LISTEN
      size_t c = local.find(':');
      // The port is hex. For example, "1F90" is 8080.
      if (std::stoul(local.substr(c + 1), nullptr, 16) != port) continue;
      out.push_back(local.substr(0, c));
    }
  }
  return out;
}

// A wildcard listener would show as all zeros, so accepting only the two loopback forms proves the
// service cannot be reached from another host.
TEST_F(LocalService, ListensOnLoopbackOnly) {
  auto ls = Listeners(srv_->port());
  ASSERT_FALSE(ls.empty());
  for (const auto& a : ls) {
    // 127.0.0.1 and ::1 in /proc's byte order.
    EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000") << a;
  }
}

// --- TLS ---

struct TlsClient {
  // The context trusts only the one certificate given in PEM, and SSL_VERIFY_PEER makes the
  // handshake fail for any other chain.
  SSL_CTX* ctx = nullptr;
  explicit TlsClient(const std::string& caPem) {
    ctx = SSL_CTX_new(TLS_client_method());
    BIO* b = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    BIO_free(b);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  ~TlsClient() { SSL_CTX_free(ctx); }

  // status 0 when the handshake fails.
  Reply Do(uint16_t port, const std::string& target, const std::string& host = "localhost",
           const std::string& hostHeader = "") {
    int fd = Connect("127.0.0.1", port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The same name is used for SNI and for hostname verification. Passing "example.com" therefore
    // fails the check against a certificate for localhost.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    Reply r;
    // The Reply stays default, with status 0, when the handshake does not complete. Callers use
    // this to detect refusal.
    if (SSL_connect(ssl) == 1) {
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: " +
                        (hostHeader.empty() ? "localhost:" + std::to_string(port) : hostHeader) +
                        "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      std::string raw;
      char buf[8192];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
      r = Parse(raw);
    }
    SSL_free(ssl);
    ::close(fd);
    return r;
  }
};

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The destructor
// removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cea-http-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The first load creates the key file with mode 0600. A second load reuses it and returns the same
// certificate. A key file that cannot be read as a key is replaced by a new identity, so the
// certificate changes.
TEST(IdpService, IdentityIsCreatedOnceWithPrivateKey) {
  TempDir dir;
  // The base-directory variable is pointed at the temporary directory before the configuration
  // file is created and before any identity is loaded.
  setenv("CEA_CONF_BASE_DIR", dir.path().c_str(), 1);
  util::createAppDataFile("config.properties");
  TlsIdentity a = LoadIdpIdentity(dir.path());
  ASSERT_EQ(a.error, "");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/localhost-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TlsIdentity b = LoadIdpIdentity(dir.path());
  EXPECT_EQ(a.certPem, b.certPem);
  // A damaged key is replaced.
  std::ofstream(dir.path() + "/localhost-key.pem") << "garbage";
  TlsIdentity c = LoadIdpIdentity(dir.path());
  EXPECT_EQ(c.error, "");
  EXPECT_NE(c.certPem, a.certPem);
}

// The identity-provider router serves only its own rows: the service's routes and "/" answer 404
// here. Profiles by name are served, with unknown ones answered by "Unknown profile".
// "/debug/pprof" without the slash redirects to the index.
TEST(IdpService, RoutesOverTls) {
  FillSlots();
  TlsIdentity id = MakeSelfSignedLocalhost();
  ASSERT_EQ(id.error, "");
  ServerOptions o = LocalServiceOptions(0);
  o.certPem = id.certPem;
  o.keyPem = id.keyPem;
  Server srv(o, [r = BuildIdpRouter()](ResponseWriter& w, Request& q) { r.ServeHTTP(w, q); });
  ASSERT_EQ(srv.Start(), "");
  TlsClient c(id.certPem);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/logout", 200, "/logout GET "},
      {"/auth/lidp/authuser?DATA=x", 200, "/auth/lidp/authuser GET DATA=x"},
      {"/oper/messages", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/debug/pprof/nosuch", 404, "Unknown profile\n"},
      {"/debug/pprof/symbol", 200, "num_symbols: 0\n"},
  };
  for (const auto& k : cases) {
    Reply r = c.Do(srv.port(), k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  Reply heap = c.Do(srv.port(), "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("VmRSS"), std::string::npos);
  Reply moved = c.Do(srv.port(), "/debug/pprof");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/debug/pprof/");
  // The certificate names localhost only.
  EXPECT_EQ(c.Do(srv.port(), "/logout", "example.com").status, 0);
  // Plain HTTP to the TLS port gets no answer.
  EXPECT_EQ(Do(srv.port(), "GET", "/logout").status, 0);
}

// Both services answer a foreign Host with 403 on every route, before the route runs: a
// web page whose name was rebound to the loopback address reaches none of them.
TEST(LocalServices, EveryRouteChecksHost) {
  // The hook appends from the server side while the test reads the vector at the end, so both go
  // through the mutex.
  FillSlots();
  std::vector<std::string> refusedPaths;
  std::mutex mu;
  SetHostRefusedHook([&](const Request& r) {
    std::lock_guard<std::mutex> lk(mu);
    refusedPaths.push_back(r.path);
  });
  Server plain(LocalServiceOptions(0), LocalServiceHandler(BuildServiceRouter()));
  ASSERT_EQ(plain.Start(), "");
  TlsIdentity id = MakeSelfSignedLocalhost();
  ASSERT_EQ(id.error, "");
  ServerOptions o = LocalServiceOptions(0);
  o.certPem = id.certPem;
  o.keyPem = id.keyPem;
  Server tls(o, LocalServiceHandler(BuildIdpRouter()));
  ASSERT_EQ(tls.Start(), "");
  TlsClient client(id.certPem);

  // PORT stands for the service's own port, OTHER for the other service's.
  const char* foreign[] = {"evil.example:PORT",     "127.0.0.1.evil.example:PORT", "localhost.evil.example:PORT",
                           "localhost:PORT.evil.example", "localhost",             "127.0.0.1",
                           "localhost:OTHER",       "[::1]:OTHER",                 "[::1]",
                           "127.0.0.2:PORT",        "localhost.:PORT",            "[::ffff:127.0.0.1]:PORT"};
  // Replaces the first "PORT" and the first "OTHER" with the given numbers. For example,
  // "localhost:OTHER" with other = 9092 becomes "localhost:9092".
  auto fill = [](std::string h, uint16_t port, uint16_t other) {
    for (auto [word, value] : {std::pair{"PORT", port}, std::pair{"OTHER", other}}) {
      if (size_t p = h.find(word); p != std::string::npos) h.replace(p, std::strlen(word), std::to_string(value));
    }
    return h;
  };
  std::vector<std::string> tlsPaths = {"/auth/lidp/authuser", "/logout", "/debug/pprof/", "/debug/pprof/cmdline",
                                       "/debug/pprof/heap"};
  for (const char* h : foreign) {
    SCOPED_TRACE(h);
    for (const auto& row : httpHandlers()) {
      // Every row of the table is tried, filled or not, so the Host check is shown to run before
      // any handler.
      Reply r = Do(plain.port(), "GET", row.pattern, "", "127.0.0.1", fill(h, plain.port(), tls.port()));
      EXPECT_EQ(r.status, 403) << row.pattern;
      EXPECT_EQ(r.body, "invalid Host header\n") << row.pattern;
    }
    for (const auto& path : tlsPaths) {
      EXPECT_EQ(client.Do(tls.port(), path, "localhost", fill(h, tls.port(), plain.port())).status, 403) << path;
    }
  }
  // The service's own names, in any letter case, and only one Host field.
  for (const char* h : {"localhost:PORT", "LocalHost:PORT", "127.0.0.1:PORT", "[::1]:PORT"}) {
    // The Host name is compared without regard to letter case, and the IPv4 and bracketed IPv6
    // loopback literals with the own port are accepted too.
    EXPECT_EQ(Do(plain.port(), "GET", "/", "", "127.0.0.1", fill(h, plain.port(), 0)).body, "RootHandler\n") << h;
    EXPECT_EQ(client.Do(tls.port(), "/logout", "localhost", fill(h, tls.port(), 0)).body, "/logout GET ") << h;
  }
  std::string own = "localhost:" + std::to_string(plain.port());
  // Appending "\r\nHost: ..." to the Host value puts a second Host field in the head. Two fields
  // are refused even when both name the service itself.
  EXPECT_EQ(Do(plain.port(), "GET", "/", "", "127.0.0.1", own + "\r\nHost: evil.example").status, 403);
  EXPECT_EQ(Do(plain.port(), "GET", "/", "", "127.0.0.1", own + "\r\nHost: " + own).status, 403);
  // A target that names its host is for that host, whatever the Host field says.
  for (auto [target, status] :
       {std::pair{"http://evil.example:PORT/", 403}, std::pair{"HTTP://evil.example:PORT/", 403},
        std::pair{"https://localhost.evil.example:PORT/", 403}, std::pair{"http://evil.example", 403},
        std::pair{"http://localhost:PORT/", 200}, std::pair{"http://127.0.0.1:PORT?x", 200}}) {
    // For an absolute-form target the authority in the target is checked, not the Host field,
    // which here is always the service's own. The scheme is matched without regard to case, and a
    // target with no path but a query is accepted.
    EXPECT_EQ(Do(plain.port(), "GET", fill(target, plain.port(), 0), "", "127.0.0.1", own).status, status) << target;
  }

  // The hook hears of refused requests to routes of the service only.
  {
    std::lock_guard<std::mutex> lk(mu);
    refusedPaths.clear();
  }
  // Of these four, only the two that hit a route of the receiving service reach the hook. The
  // unknown path and the service route sent to the TLS port are not recorded.
  Do(plain.port(), "GET", "/oper/query/status", "", "127.0.0.1", "evil.example");
  Do(plain.port(), "GET", "/no/such/path", "", "127.0.0.1", "evil.example");
  client.Do(tls.port(), "/oper/query/status", "localhost", "evil.example");
  client.Do(tls.port(), "/logout", "localhost", "evil.example");
  // The hook holds references to this test's locals, so it is removed before they go out of scope.
  SetHostRefusedHook(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(refusedPaths, (std::vector<std::string>{"/oper/query/status", "/logout"}));
}

// --- the real services, in a network namespace of their own ---

bool EnterFreshNetns() {
  // Needs root. After unshare the process has its own network namespace, whose loopback starts
  // down. Its flags are read and written back with IFF_UP so loopback addresses can be bound.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  bool ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// EXPECT_EXIT runs the block in a child process, so the namespace and the fixed ports never touch
// the test process. Exit codes 3 to 7 name the step that failed. Each fixed port must have exactly
// two listeners, one for IPv4 and one for IPv6 loopback.
TEST(FixedPorts, BothServicesOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  EXPECT_EXIT(
      {
        if (!EnterFreshNetns()) std::_Exit(3);
        setenv("CEA_CONF_BASE_DIR", dir.path().c_str(), 1);
        util::createAppDataFile("config.properties");
        util::WaitGroup wg;
        StartService(wg);
        StartIdpService(wg);
        if (Do(kServicePort, "GET", "/").body != "RootHandler\n") std::_Exit(4);
        if (Do(kServicePort, "GET", "/", "", "::1").body != "RootHandler\n") std::_Exit(5);
        for (uint16_t p : {kServicePort, kIdpServicePort}) {
          auto ls = Listeners(p);
          if (ls.size() != 2) std::_Exit(6);
          for (const auto& a : ls) {
            if (a != "0100007F" && a != "00000000000000000000000001000000") std::_Exit(7);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A port already taken by another server makes StartIdpService end the process with status 1 and
// this message on stderr. The parentheses are escaped because the expected text is a regular
// expression.
TEST(FixedPorts, TakenTlsPortIsFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  EXPECT_EXIT(
      {
        if (!EnterFreshNetns()) std::_Exit(3);
        setenv("CEA_CONF_BASE_DIR", dir.path().c_str(), 1);
        util::createAppDataFile("config.properties");
        Server squatter(LocalServiceOptions(kIdpServicePort), [](ResponseWriter&, Request&) {});
        if (!squatter.Start().empty()) std::_Exit(4);
        util::WaitGroup wg;
        StartService(wg);
        StartIdpService(wg);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "ListenAndServe \\(9092\\) Error: ");
}

}  // namespace
}  // namespace common
