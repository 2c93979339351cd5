// The control-message routes served by the real local HTTP service on loopback: the exact
// bytes of every reply (tab indentation, key order, null lists, escaped <, > and &), framed
// requests that program tunnels and routes, and the Host, Origin and peer's user refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "common/server.h"
#include "common/service.h"
#include "dplane/cea_info.h"
#include "dplanemgmt/access.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/mgmt_testutil.h"
#include "dplanemgmt/schema.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/testutil.h"

namespace dplanemgmt {
namespace {

// Status 0 means no complete head arrived. Unlike a chunked reader, the body here is taken raw
// after the head.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class MgmtHttpTest : public testing::MgmtTest {
 protected:
  // Schemas and routes are registered before the router is built. The service port is then set to
  // this server's port-0 choice, and TearDown puts back kServicePort, so later tests see the fixed
  // port again.
  void SetUp() override {
    MgmtTest::SetUp();
    RegisterSchemas();
    RegisterRoutes();
    server = std::make_unique<common::Server>(common::LocalServiceOptions(0),
                                              common::LocalServiceHandler(common::BuildServiceRouter()));
    ASSERT_EQ(server->Start(), "");
    SetLocalServicePort(server->port());
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server->Stop();
    SetLocalServicePort(common::kServicePort);
    MgmtTest::TearDown();
  }

  // The socket is created inside an AsUser scope for callerUid, so the server's peer is that user.
  // The scope ends before connect, and the process's own identity is used for everything else.
  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& extraHeaders = "", const std::string& hostHeader = "") {
    int fd;
    {
      util::testing::AsUser as(callerUid);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    timeval tv{util::testing::kWaitLimit.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->port());
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    Reply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return r;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + (hostHeader.empty() ? host : hostHeader) +
                      "\r\nConnection: close\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[16384];
    // Reads until the server closes or the receive time-out set above ends the read.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    // The three status digits sit right after "HTTP/1.1 ". For example, "HTTP/1.1 403 Forbidden"
    // gives 403. The header value starts two characters after the colon.
    r.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
      size_t eol = raw.find("\r\n", pos);
      std::string line = raw.substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
  }

  // Same framing as the frame tool: type and payload length, each 4 bytes big-endian, in front of
  // the serialized message.
  static std::string Frame(uint32_t type, const google::protobuf::Message& m) {
    std::string p = m.SerializeAsString();
    std::string b(8, '\0');
    uint32_t len = static_cast<uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<char>(type >> (24 - 8 * i));
      b[4 + i] = static_cast<char>(len >> (24 - 8 * i));
    }
    return b + p;
  }

  void ProgramTunnelAndRoute() {
    Tunnel t;
    t.set_tunnelid(5);
    t.set_remotevtep("10.0.0.5");
    t.set_remotehostname("edge<5>&co");
    t.set_encrypt(true);
    ASSERT_EQ(Request("POST", "/encr", Frame(4, t)).status, 200);
    OverlayRoute o;
    o.add_routes()->set_address("10.1.0.0/16");
    o.mutable_routes(0)->set_tunnelid(5);
    o.add_routes()->set_address("10.2.0.0/24");
    o.mutable_routes(1)->set_tunnelid(9);
    Reply r = Request("POST", "/policy", Frame(8, o));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }

  std::unique_ptr<common::Server> server;
  std::string host;
  // Defaults to root so the data-plane routes accept requests, and a test sets another user before
  // calling Request.
  uid_t callerUid = 0;  // whose the requests' sockets are (another user's needs root)
};

// An empty list is written as JSON null, not as [], on every list route.
TEST_F(MgmtHttpTest, EmptyListsAreNull) {
  for (const char* path : {"/oper/query/tunnels", "/oper/query/overlayRoutes", "/oper/messages"}) {
    Reply r = Request("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "null\n") << path;
  }
}

TEST_F(MgmtHttpTest, StatusGolden) {
  dplane::CeaInfo.Update([](dplane::ceaGlobalInfoData& d) {
    d.SerialNo = "SN<1>";
    d.Model = "M&M";
    d.PublicIp = "198.51.100.7";
    d.TepIp = "172.16.50.1";
    d.TenantId = "t1";
    d.NodeId = "n1";
    d.ClusterName = "c1";
    d.TlsPubIps = "192.0.2.1,192.0.2.2";
    d.GeoLatitude = "1.5";
    d.GeoLongitude = "-2.25";
    d.State = "Ready";
  });
  LoginInfoRest.Set({"user@example.com", "Login", "Mon, 02 Jan 2006 15:04:05 UTC", "", true});
  util::ConnectivityState.Set("Connected");
  util::SessionExpiryEpoc = 1700000000;
  util::HeartbeatIntervalSeconds = 10;
  Reply r = Request("GET", "/oper/query/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n"
            "\t\"serialNum\": \"SN\\u003c1\\u003e\",\n"
            "\t\"model\": \"M\\u0026M\",\n"
            "\t\"publicIp\": \"198.51.100.7\",\n"
            "\t\"utunIp\": \"172.16.50.1\",\n"
            "\t\"tenantId\": \"t1\",\n"
            "\t\"nodeId\": \"n1\",\n"
            "\t\"clusterName\": \"c1\",\n"
            "\t\"tlsIp\": \"192.0.2.1,192.0.2.2\",\n"
            "\t\"latitude\": \"1.5\",\n"
            "\t\"longitude\": \"-2.25\",\n"
            "\t\"loginUserName\": \"user@example.com\",\n"
            "\t\"loginEventTime\": \"Mon, 02 Jan 2006 15:04:05 UTC\",\n"
            "\t\"logoutEventTime\": \"\",\n"
            "\t\"loginState\": \"Login\",\n"
            "\t\"connectivityState\": \"Connected\",\n"
            "\t\"heartbeatState\": \"\",\n"
            "\t\"heartbeatok\": true,\n"
            "\t\"sesExpEpoc\": 1700000000,\n"
            "\t\"heartBeatIntvlSec\": 10\n"
            "}\n");
  EXPECT_EQ(Count(mgmtUIqueryStatus), 1u);
  // The agent state is process-wide, so this test clears what it set for the tests after it.
  dplane::CeaInfo.Update([](dplane::ceaGlobalInfoData& d) { d = {}; });
  LoginInfoRest.Set({});
  util::ConnectivityState.Set("");
}

TEST_F(MgmtHttpTest, TunnelsRoutesAndVersionGolden) {
  ProgramTunnelAndRoute();
  Reply r = Request("GET", "/oper/query/tunnels");
  EXPECT_EQ(r.body,
            "[\n"
            "\t{\n"
            "\t\t\"id\": 0,\n"
            "\t\t\"tunnelinst\": 5,\n"
            "\t\t\"tunneldst\": \"10.0.0.5\",\n"
            "\t\t\"encr\": true,\n"
            "\t\t\"tunnelstate\": \"Orange\",\n"
            "\t\t\"transmitedbytes\": \"0\",\n"
            "\t\t\"transmitedpackets\": \"0\",\n"
            "\t\t\"receivedbytes\": \"0\",\n"
            "\t\t\"receivedpackets\": \"0\",\n"
            "\t\t\"tunnelname\": \"edge\\u003c5\\u003e\\u0026co\"\n"
            "\t}\n"
            "]\n");
  // The route to tunnel 9 has no tunnel: its end point is empty.
  r = Request("POST", "/oper/query/overlayRoutes");
  EXPECT_EQ(r.body,
            "[\n"
            "\t{\n"
            "\t\t\"id\": \"0\",\n"
            "\t\t\"cidr\": \"10.1.0.0/16\",\n"
            "\t\t\"remoteTunnelEndPoint\": \"10.0.0.5\",\n"
            "\t\t\"tunnelid\": \"5\",\n"
            "\t\t\"tunnelDescription\": \"edge\\u003c5\\u003e\\u0026co\"\n"
            "\t},\n"
            "\t{\n"
            "\t\t\"id\": \"1\",\n"
            "\t\t\"cidr\": \"10.2.0.0/24\",\n"
            "\t\t\"remoteTunnelEndPoint\": \"\",\n"
            "\t\t\"tunnelid\": \"9\",\n"
            "\t\t\"tunnelDescription\": \"\"\n"
            "\t}\n"
            "]\n");
  util::CcpBaseUrl.Set("https://cloud.example?a=1&b=<2>");
  r = Request("GET", "/oper/query/version");
  EXPECT_EQ(
      r.body,
      std::string("{\n\t\"version\": \"1.2.0\",\n\t\"copyright\": \"Copyright (c) Corvane. All rights reserved.") +
          "\",\n\t\"casaddress\": \"https://cloud.example?a=1\\u0026b=\\u003c2\\u003e\"\n}\n");
  // count is checked first so a missing header reads as "" without being inserted. The route sets
  // no type, and the plain-text sniffed type appears because the reply does not start with
  // anything sniffed as another type.
  EXPECT_EQ(r.headers.count("content-type") ? r.headers["content-type"] : "", "text/plain; charset=utf-8")
      << "no type of its own: the server's sniffing decides";
  EXPECT_EQ(Count(mgmtUIqueryTunnelStats), 1u);
  EXPECT_EQ(Count(mgmtUIqueryOverlayRoutes), 1u);
  EXPECT_EQ(Count(mgmtUIqueryVersion), 1u);
}

TEST_F(MgmtHttpTest, MessagesAndClear) {
  util::InsertMessage("route <10.0.0.0/8> & more");
  std::string line = util::GetAllMessages().at(0);
  // The stored line is taken as text up to the first '|' plus the message. Only the message part
  // is escaped in the expected reply.
  std::string escaped = line.substr(0, line.find('|')) + "|route \\u003c10.0.0.0/8\\u003e \\u0026 more";
  Reply r = Request("GET", "/oper/messages");
  EXPECT_EQ(r.body, "[\n\t\"" + escaped + "\"\n]\n");

  r = Request("GET", "/oper/clear-messages");
  // A GET to the clear route is refused with 405 and leaves the messages in place. It still
  // counts, which is why the clear counter ends at 2.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "GET not allowed\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(util::GetAllMessages().size(), 1u);
  r = Request("POST", "/oper/clear-messages");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Messages Cleared");
  EXPECT_EQ(Request("GET", "/oper/messages").body, "null\n");
  EXPECT_EQ(Count(mgmtUIpostClearMessages), 2u) << "the refused GET counts too";
  EXPECT_EQ(Count(mgmtUIqueryGetAllMessages), 2u);
}

TEST_F(MgmtHttpTest, PreferencesGolden) {
  util::log::SetLevel(util::LogLevel::Info);
  Reply r = Request("POST", "/oper/preferences", R"({"logLevel":4,"loginBaseUrl":"https://cloud.example/x?y"})");
  EXPECT_EQ(r.status, 200);
  // The login base URL is reduced to scheme and host and given the fixed login path, so "/x?y" is
  // dropped. The URL list ends with a comma. A log level of 7 is refused with 400.
  EXPECT_EQ(r.body,
            "{\n\t\"logLevel\": 4,\n\t\"loginBaseUrl\": \"https://cloud.example/ceasvc/auth/login\",\n"
            "\t\"loginUrlList\": \"https://cloud.example/ceasvc/auth/login,\",\n"
            "\t\"logoutUrl\": \"http://localhost:9091/logout\"\n}\n");
  EXPECT_EQ(Request("GET", "/oper/preferences").body, r.body);
  r = Request("POST", "/oper/preferences", R"({"logLevel":7,"loginBaseUrl":"https://cloud.example"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid log level\n");
}

// A foreign Host is refused on every route. A foreign Origin is refused on the routes that change
// something, while a GET of the status with that Origin still gets 200. "LOCALHOST" with the
// service's port shows the name check ignores letter case.
TEST_F(MgmtHttpTest, HostAndOriginRefusals) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* hostHeader;
    const char* extra;
    int status;
  } cases[] = {
      {"rebound name on status", "GET", "/oper/query/status", "evil.example:9091", "", 403},
      {"rebound name on encr", "POST", "/encr", "attacker.example", "", 403},
      {"foreign origin on encr", "POST", "/encr", "", "Origin: https://evil.example\r\n", 403},
      {"foreign origin on policy", "POST", "/policy", "", "Origin: https://evil.example\r\n", 403},
      {"foreign origin on preferences", "POST", "/oper/preferences", "", "Origin: https://evil.example\r\n", 403},
      {"foreign origin on clear", "POST", "/oper/clear-messages", "", "Origin: https://evil.example\r\n", 403},
      {"foreign origin reading status", "GET", "/oper/query/status", "", "Origin: https://evil.example\r\n", 200},
      {"localhost with the port", "GET", "/oper/query/version", "LOCALHOST:PORT", "", 200},
  };
  Tunnel t;
  t.set_tunnelid(5);
  t.set_remotevtep("10.0.0.5");
  for (const auto& c : cases) {
    std::string h = c.hostHeader;
    if (h == "LOCALHOST:PORT") h = "localhost:" + std::to_string(server->port());
    // Every /encr case posts a real framed tunnel, so a request let through would program it. The
    // checks after the loop show none was.
    std::string body = std::string(c.path) == "/encr" ? Frame(4, t) : std::string("{}");
    Reply r = Request(c.method, c.path, body, c.extra, h);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(dplane::remTeps.Size(), 0u) << "a refused request applies nothing";
  EXPECT_EQ(Count(mgmtTunnelProgram), 0u);
}

// Every local user reaches the port. The routes that program the data plane (tunnels, keys,
// policy groups) run only for root's (or the agent's user's) sockets: another user's request
// is refused and applies nothing; what the tray only reads stays open to it.
TEST_F(MgmtHttpTest, OnlyRootProgramsTheDataPlane) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  Tunnel t;
  t.set_tunnelid(5);
  t.set_remotevtep("10.0.0.5");
  t.set_encrypt(true);
  OverlayRoute o;
  o.add_routes()->set_address("10.1.0.0/16");
  o.mutable_routes(0)->set_tunnelid(5);
  const std::string refused = std::string(kNotPermitted) + "\n";
  // From here the sockets belong to the unprivileged test user, so the data-plane routes must
  // refuse with kNotPermitted and program nothing.
  callerUid = util::testing::kNobody;
  for (const auto& [path, body] : {std::pair{"/encr", Frame(4, t)}, std::pair{"/policy", Frame(8, o)}}) {
    SCOPED_TRACE(path);
    Reply r = Request("POST", path, body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refused);
  }
  EXPECT_EQ(dplane::remTeps.Size(), 0u) << "a refused request applies nothing";
  EXPECT_EQ(Count(mgmtTunnelProgram), 0u);
  EXPECT_EQ(Request("GET", "/oper/query/tunnels").body, "null\n");
  EXPECT_EQ(Request("GET", "/oper/query/overlayRoutes").body, "null\n");
  for (const auto& [method, path] : {std::pair{"GET", "/oper/query/status"}, std::pair{"GET", "/oper/preferences"},
                                     std::pair{"GET", "/oper/messages"}}) {
    EXPECT_EQ(Request(method, path).status, 200) << method << " " << path;
  }
  // The preferences choose the cloud the next login enrols with, and the messages are what the
  // user at the screen reads: changing either is only for root, the agent's user and the user
  // at this machine's own seat. Another local account's request changes nothing.
  util::testing::TempDir sessions;
  // Seat sessions are read from a temporary directory, where each file holds UID, SEAT, ACTIVE and
  // REMOTE lines. Until a record is written there, the test user has no session at all.
  SetSeatSessionsDir(sessions.path());
  const std::string prefs = R"({"logLevel":4,"loginBaseUrl":"https://other-cloud.example"})";
  const std::string before = util::CcpBaseUrl.Get();
  util::InsertMessage("for the user at the screen");
  struct Change {
    const char* method;
    const char* path;
    const char* refusal;
  } changes[] = {{"POST", "/oper/preferences", kPreferencesNotPermitted},
                 {"DELETE", "/oper/preferences", kPreferencesNotPermitted},
                 {"POST", "/oper/clear-messages", kSeatNotPermitted}};
  for (const auto& c : changes) {
    // Both preference methods and the clear are refused, each with its own text, and nothing they
    // would change is changed.
    Reply r = Request(c.method, c.path, std::string(c.path) == "/oper/preferences" ? prefs : "");
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(r.body, std::string(c.refusal) + "\n");
  }
  EXPECT_EQ(util::CcpBaseUrl.Get(), before);
  EXPECT_EQ(util::GetAllMessages().size(), 1u) << "a refused clear leaves the messages";
  // A remote session or an inactive one is not the user at the screen.
  const std::string nobody = "UID=" + std::to_string(util::testing::kNobody) + "\nSEAT=seat0\n";
  // A session of this user that is remote, or that is local but inactive, still does not allow the
  // clear.
  for (const char* record : {"ACTIVE=1\nREMOTE=1\n", "ACTIVE=0\nREMOTE=0\n"}) {
    util::testing::WriteFile(sessions.path() + "/3", nobody + record);
    EXPECT_EQ(Request("POST", "/oper/clear-messages").status, 403) << record;
  }
  // Only an active, local session on a seat lets this user change the preferences and clear the
  // messages.
  util::testing::WriteFile(sessions.path() + "/3", nobody + "ACTIVE=1\nREMOTE=0\n");
  EXPECT_EQ(Request("POST", "/oper/preferences", prefs).status, 200);
  EXPECT_EQ(util::CcpBaseUrl.Get(), "https://other-cloud.example");
  EXPECT_EQ(Request("POST", "/oper/clear-messages").status, 200);
  EXPECT_TRUE(util::GetAllMessages().empty());
  // The default sessions directory is set back for the tests that follow.
  SetSeatSessionsDir("/run/systemd/sessions");
  // Root's requests are applied.
  callerUid = 0;
  ProgramTunnelAndRoute();
  EXPECT_EQ(dplane::remTeps.Size(), 1u);
  EXPECT_NE(Request("GET", "/oper/query/overlayRoutes").body, "null\n");
}

// A peer whose user cannot be told (no TCP socket behind the request) is refused every route
// that changes something; reading does not ask.
TEST_F(MgmtHttpTest, DataPlaneRefusedWhenThePeerIsUnknown) {
  // fd -1 stands for a request with no socket, and one end of a Unix socket pair for a socket that
  // is not TCP. In both the peer's user cannot be found, so only kQuery is let through. The Host
  // is the service's own so that only the peer check decides.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int fd : {-1, pair[0]}) {
    for (auto kind : {RouteKind::kDataPlane, RouteKind::kStateChanging, RouteKind::kQuery}) {
      common::Request r;
      r.method = "POST";
      r.path = "/encr";
      r.fd = fd;
      r.header.Set("Host", host);
      common::ResponseWriter w;
      bool allowed = AllowLocalRequest(w, r, kind);
      EXPECT_EQ(allowed, kind == RouteKind::kQuery) << fd;
      if (!allowed) {
        EXPECT_EQ(w.status(), 403);
        // The refusal text depends on the kind: data-plane routes give kNotPermitted and
        // state-changing ones give kSeatNotPermitted.
        EXPECT_EQ(w.body(), std::string(kind == RouteKind::kDataPlane ? kNotPermitted : kSeatNotPermitted) + "\n");
      }
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// Each route counts its request first thing, so a request that the Host or Origin check
// refuses still counts; a refused method of the preferences counts in none.
TEST_F(MgmtHttpTest, RefusedRequestsStillCount) {
  const std::string originEvil = "Origin: https://evil.example\r\n";
  struct Case {
    const char* method;
    const char* path;
    const char* hostHeader;  // "" for the service's own
    std::string extra;
    int counter;  // -1: none
  } cases[] = {
      {"GET", "/oper/query/overlayRoutes", "evil.example:9091", "", mgmtUIqueryOverlayRoutes},
      {"GET", "/oper/query/tunnels", "127.0.0.1.evil.example", "", mgmtUIqueryTunnelStats},
      {"GET", "/oper/query/version", "localhost.evil.example", "", mgmtUIqueryVersion},
      {"GET", "/oper/query/status", "evil.example", "", mgmtUIqueryStatus},
      {"GET", "/oper/messages", "evil.example", "", mgmtUIqueryGetAllMessages},
      {"POST", "/oper/clear-messages", "evil.example", "", mgmtUIpostClearMessages},
      {"POST", "/oper/clear-messages", "", originEvil, mgmtUIpostClearMessages},
      {"GET", "/oper/preferences", "evil.example", "", mgmtUIGetRestPreferences},
      {"POST", "/oper/preferences", "", originEvil, mgmtUIPostRestPreferences},
      {"DELETE", "/oper/preferences", "", originEvil, mgmtUIDeleteRestPreferences},
      {"PUT", "/oper/preferences", "evil.example", "", -1},
      {"POST", "/policy", "evil.example", "", -1},
  };
  util::InsertMessage("kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.hostHeader);
    // The counters are cleared per case, so each case is judged alone.
    ClearCounters();
    Reply r = Request(c.method, c.path, "{}", c.extra, c.hostHeader);
    EXPECT_EQ(r.status, 403);
    // Every counter index from 0 to 49 is checked, so a case that bumped a second counter, or the
    // wrong one, fails. A PUT to preferences and a refused policy post count in none.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Count(i), i == c.counter ? 1u : 0u) << MgmtCounters[i].CntrName;
  }
  // The refused clear requests left the "kept" message in place.
  EXPECT_FALSE(util::GetAllMessages().empty()) << "a refused clear leaves the messages";
}

}  // namespace
}  // namespace dplanemgmt
