// The local API's pieces that need no server: the JSON reply form, tunnel health, the
// access checks, and the preferences route with its checks in their order.
#include "dplanemgmt/rest.h"

#include <gtest/gtest.h>

#include "dplanemgmt/access.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/mgmt_testutil.h"
#include "dplanemgmt/prefs.h"
#include "util/log.h"

namespace dplanemgmt {
namespace {

// EncodeJson's output shape, checked on an object whose keys are not in alphabetical order.
TEST(RestJson, TabsEscapesAndNull) {
  nlohmann::ordered_json v;
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = nlohmann::ordered_json::array({1, true});
  v["n"] = 5;
  EXPECT_EQ(
      EncodeJson(v),
      "{\n\t\"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n\t\"a\": [\n\t\t1,\n\t\ttrue\n\t],\n"
      "\t\"n\": 5\n}\n");
  // A null value still gets the trailing newline.
  EXPECT_EQ(EncodeJson(nullptr), "null\n");
}

TEST(RestTunnelState, ByLastKeepalive) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    uint64_t kaRx;
    std::chrono::milliseconds ago;
    const char* want;
  } cases[] = {
      {0, std::chrono::milliseconds(0), "Orange"},    {0, std::chrono::milliseconds(500000), "Orange"},
      {1, std::chrono::milliseconds(89000), "Green"}, {1, std::chrono::milliseconds(89999), "Green"},
      {7, std::chrono::milliseconds(90000), "Red"},   {7, std::chrono::milliseconds(3600000), "Red"},
  };
  // Health comes from the keepalive receive count and age. With KaRx 0 the tunnel is Orange,
  // however recent the time. Otherwise it is Green up to 89999 ms since the last keepalive and Red
  // from 90000 ms, so the boundary lies at 90 s.
  for (const auto& c : cases) {
    dplane::CovxlanTun t;
    t.KaRx = c.kaRx;
    // The age is taken from the same now that TunnelState receives, so the 89999 and 90000 ms rows
    // land exactly on either side of the boundary.
    t.KaRxTime = now - c.ago;
    EXPECT_EQ(TunnelState(t, now), c.want) << c.kaRx << " " << c.ago.count();
  }
}

TEST(Access, HostAndOrigin) {
  // The port is process state: Host and a same-service Origin must both carry 9091 for the rows
  // below to hold.
  SetLocalServicePort(9091);
  struct Case {
    const char* name;
    const char* method;
    const char* host;  // nullptr: no Host
    const char* origin;
    RouteKind kind;
    bool allowed;
  } cases[] = {
      {"localhost", "GET", "localhost:9091", nullptr, RouteKind::kQuery, true},
      {"IPv4 loopback", "GET", "127.0.0.1:9091", nullptr, RouteKind::kQuery, true},
      {"IPv6 loopback", "GET", "[::1]:9091", nullptr, RouteKind::kQuery, true},
      {"case of the name", "GET", "LocalHost:9091", nullptr, RouteKind::kQuery, true},
      {"rebound name", "GET", "evil.example:9091", nullptr, RouteKind::kQuery, false},
      {"name that starts like 127.0.0.1", "GET", "127.0.0.1.evil.example:9091", nullptr, RouteKind::kQuery, false},
      {"name that starts like localhost", "GET", "localhost.evil.example:9091", nullptr, RouteKind::kQuery, false},
      {"port that starts like the port", "GET", "localhost:90911", nullptr, RouteKind::kQuery, false},
      {"no port", "GET", "localhost", nullptr, RouteKind::kQuery, false},
      {"other port", "GET", "127.0.0.1:8080", nullptr, RouteKind::kQuery, false},
      {"no Host", "GET", nullptr, nullptr, RouteKind::kQuery, false},
      {"foreign origin on a query", "GET", "localhost:9091", "https://evil.example", RouteKind::kQuery, true},
      {"foreign origin on a change", "POST", "localhost:9091", "https://evil.example", RouteKind::kStateChanging,
       false},
      {"null origin on a change", "POST", "localhost:9091", "null", RouteKind::kStateChanging, false},
      {"own origin on a change", "POST", "localhost:9091", "http://127.0.0.1:9091", RouteKind::kStateChanging, true},
      {"no origin on a change", "POST", "localhost:9091", nullptr, RouteKind::kStateChanging, true},
      {"foreign origin reading preferences", "GET", "localhost:9091", "https://evil.example", RouteKind::kPreferences,
       true},
      {"foreign origin posting preferences", "POST", "localhost:9091", "https://evil.example", RouteKind::kPreferences,
       false},
      {"foreign origin deleting preferences", "DELETE", "localhost:9091", "http://localhost:8080",
       RouteKind::kPreferences, false},
      {"own origin posting preferences", "POST", "localhost:9091", "http://localhost:9091", RouteKind::kPreferences,
       true},
  };
  // The agent's own user asks: only the Host and the Origin decide.
  util::testing::LoopbackConnection own;
  // Every case reuses this one served descriptor, so a failed loopback setup stops the test
  // instead of failing each row.
  ASSERT_GE(own.served(), 0);
  for (const auto& c : cases) {
    common::Request r;
    r.method = c.method;
    r.fd = own.served();
    if (c.host) r.header.Set("Host", c.host);
    if (c.origin) r.header.Set("Origin", c.origin);
    common::ResponseWriter w;
    EXPECT_EQ(AllowLocalRequest(w, r, c.kind), c.allowed) << c.name;
    // A refusal also writes the reply, with status 403.
    if (!c.allowed) {
      EXPECT_EQ(w.status(), 403) << c.name;
    }
  }
}

// Accepted: names of letters, digits and inner hyphens, localhost, IPv4 and bracketed IPv6, each
// with an optional port from 1 to 65535. Refused: empty text, empty or leading-hyphen labels,
// underscores, spaces, percent signs, an empty, zero, too large, non-numeric or doubled port, and
// broken brackets.
TEST(Preferences, BaseHostShapes) {
  for (const char* good : {"a.example", "cloud.example.com:8443", "10.0.0.1", "10.0.0.1:1", "[::1]:443",
                           "[2001:db8::1]", "x-1.example", "localhost"})
    EXPECT_TRUE(IsValidBaseHost(good)) << good;
  for (const char* bad : {"", "a..example", "-a.example", "a_b.example", "a.example:", "a.example:0", "a.example:65536",
                          "a.example:80:80", "[::1", "[zz::1]", "a.example:8x", "a b", "a.example%2f", "[::1]x"})
    EXPECT_FALSE(IsValidBaseHost(bad)) << bad;
}

// Fixture for RestPreferences. The log level and AutoLoginSession are process-wide, so each test
// restores them and the next test starts from what MgmtTest leaves.
class PreferencesTest : public testing::MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    level = util::log::GetLevel();
  }
  void TearDown() override {
    util::log::SetLevel(level);
    AutoLoginSession = false;
    MgmtTest::TearDown();
  }
  // Calls the handler directly with only a method and a body, without Host or Origin, so
  // AllowLocalRequest takes no part. The writer is returned by value for inspection.
  static common::ResponseWriter Do(const char* method, std::string body = "") {
    common::Request r;
    r.method = method;
    r.body = std::move(body);
    common::ResponseWriter w;
    RestPreferences(w, r);
    return w;
  }
  util::LogLevel level;
};

TEST_F(PreferencesTest, PostChecksInOrder) {
  struct Case {
    const char* name;
    bool autoLogin;
    bool loggedIn;
    const char* body;
    int status;
    const char* reply;    // refusal text, or "" for the preferences object
    const char* message;  // user message added, or ""
    const char* baseAfter;
    int levelAfter;
  } cases[] = {
      {"not JSON", false, false, "{", 400, nullptr, "Failed to save preferences - invalid request", "https://a.example",
       4},
      {"wrong type for the level", false, false, R"({"logLevel":"5","loginBaseUrl":"https://b.example"})", 400, nullptr,
       "Failed to save preferences - invalid request", "https://a.example", 4},
      {"auto-login wins over a bad URL and level", true, false, R"({"logLevel":9,"loginBaseUrl":"ftp://x"})", 200, "",
       "", "https://a.example", 4},
      {"empty URL changes nothing", false, false, R"({"logLevel":6,"loginBaseUrl":""})", 200, "", "",
       "https://a.example", 4},
      {"bad URL before the login check", false, true, R"({"logLevel":9,"loginBaseUrl":"ftp://b.example"})", 400,
       "bad value in login url\n", "Failed to save preferences  - invalid login url", "https://a.example", 4},
      {"host with a bad port", false, false, R"({"logLevel":5,"loginBaseUrl":"https://b.example:99999/x"})", 400,
       "bad value in login url\n", "Failed to save preferences  - invalid login url", "https://a.example", 4},
      {"user information in front of the host", false, false,
       R"({"logLevel":5,"loginBaseUrl":"https://a.example@b.example/x"})", 400, "bad value in login url\n",
       "Failed to save preferences  - invalid login url", "https://a.example", 4},
      {"logged in, other host, before the level check", false, true,
       R"({"logLevel":9,"loginBaseUrl":"https://b.example"})", 400, "please logout before changing login url\n",
       "Failed to save preferences  - login url change while logged-in", "https://a.example", 4},
      {"level 7", false, false, R"({"logLevel":7,"loginBaseUrl":"https://b.example"})", 400, "invalid log level\n",
       "Failed to save preferences  - invalid loglevel", "https://a.example", 4},
      {"level -1", false, false, R"({"logLevel":-1,"loginBaseUrl":"https://b.example"})", 400, "invalid log level\n",
       "Failed to save preferences  - invalid loglevel", "https://a.example", 4},
      {"logged in, same host", false, true, R"({"logLevel":5,"loginBaseUrl":"https://a.example/any?q=1"})", 200, "",
       "Saved preferences (url=https://a.example)", "https://a.example", 5},
      {"accepted: path and query dropped", false, false,
       R"({"logLevel":5,"loginBaseUrl":"https://B.example:8443/ceasvc/auth/login?x=1","extra":1})", 200, "",
       "Saved preferences (url=https://B.example:8443)", "https://B.example:8443", 5},
      {"no level key means level 0", false, false, R"({"loginBaseUrl":"http://10.0.0.1"})", 200, "",
       "Saved preferences (url=http://10.0.0.1)", "http://10.0.0.1", 0},
  };
  for (const auto& c : cases) {
    // Global state is reset before every row, since a saved row would otherwise change the
    // starting point of the next.
    util::CcpBaseUrl.Set("https://a.example");
    util::log::SetLevel(util::LogLevel::Info);
    AutoLoginSession = c.autoLogin;
    util::CeaIsLoggedIn = c.loggedIn;
    util::ClearMessages();
    ClearCounters();
    auto w = Do("POST", c.body);
    // The POST counter rises once per call, whether the request is refused or saved.
    EXPECT_EQ(Count(mgmtUIPostRestPreferences), 1u) << c.name;
    EXPECT_EQ(w.status(), c.status) << c.name;
    // Rows with a null or empty reply skip the exact body check.
    if (c.reply && *c.reply) {
      EXPECT_EQ(w.body(), c.reply) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(w.body())["loginBaseUrl"], std::string(c.baseAfter) + "/ceasvc/auth/login")
          << c.name;
      // On success the writer's own header carries no Content-Type, while a refusal is sent as
      // plain UTF-8 text.
      EXPECT_EQ(w.header().Get("Content-Type"), "") << c.name;
    } else {
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    auto msgs = Messages();
    // At most one user message per call: the listed text on refusal or save, and none when nothing
    // changed.
    if (*c.message) {
      EXPECT_EQ(msgs, std::vector<std::string>{c.message}) << c.name;
    } else {
      EXPECT_TRUE(msgs.empty()) << c.name;
    }
    EXPECT_EQ(util::CcpBaseUrl.Get(), c.baseAfter) << c.name;
    EXPECT_EQ(static_cast<int>(util::log::GetLevel()), c.levelAfter) << c.name;
  }
  // The last accepted row's base is also written to the cCPBaseUrl app property.
  EXPECT_EQ(util::GetAppProperty("cCPBaseUrl"), "http://10.0.0.1");
}

TEST_F(PreferencesTest, LoginUrlListAndDelete) {
  // Posts a fixed level 4 with the given URL and returns only the status.
  auto post = [&](const std::string& url) {
    return Do("POST", R"({"logLevel":4,"loginBaseUrl":")" + url + "\"}").status();
  };
  EXPECT_EQ(post("https://a.example"), 200);
  // The list stores each base with /ceasvc/auth/login appended and a comma after the entry.
  EXPECT_EQ(util::GetAppProperty("loginUrlList"), "https://a.example/ceasvc/auth/login,");
  EXPECT_EQ(post("https://a.example/again"), 200);
  // A second path on the same host is not added again.
  EXPECT_EQ(util::GetAppProperty("loginUrlList"), "https://a.example/ceasvc/auth/login,");
  EXPECT_EQ(post("https://b.example"), 200);
  EXPECT_EQ(post("https://a.example"), 200);
  // Posting a again puts it ahead of b: the newest base comes first, and an existing entry moves
  // rather than repeating.
  EXPECT_EQ(util::GetAppProperty("loginUrlList"),
            "https://a.example/ceasvc/auth/login,https://b.example/ceasvc/auth/login,");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(post("https://h" + std::to_string(i) + ".example"), 200);
  std::string list = util::GetAppProperty("loginUrlList");
  // After 40 more distinct hosts, the list stops growing at the size set by kMaxLoginUrls,
  // measured by its commas.
  EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, static_cast<long>(kMaxLoginUrls));
  // rfind at position 0 tests the prefix: the most recent host, h39, leads, followed by h38.
  EXPECT_EQ(list.rfind("https://h39.example/ceasvc/auth/login,https://h38.example", 0), 0u) << list;

  // DELETE is refused while a session is attached; otherwise it clears both properties.
  util::CeaIsLoggedIn = true;
  auto w = Do("DELETE");
  // Refused with 400 while logged in, and the stored base stays the last posted host.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(util::CcpBaseUrl.Get(), "https://h39.example");
  util::CeaIsLoggedIn = false;
  util::ClearMessages();
  w = Do("DELETE");
  EXPECT_EQ(w.status(), 200);
  // The cleared reply has an empty body and adds one user message.
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Cleared preferences"});
  w = Do("GET");
  // After clearing, GET shows an empty base and list, while the log level, set to 4 by the posts,
  // is untouched.
  EXPECT_EQ(w.body(),
            "{\n\t\"logLevel\": 4,\n\t\"loginBaseUrl\": \"\",\n\t\"loginUrlList\": \"\",\n"
            "\t\"logoutUrl\": \"http://localhost:9091/logout\"\n}\n");

  ClearCounters();
  w = Do("PUT");
  // Any other method gets 405 and is not counted: the counters were cleared just before and stay
  // at zero.
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Only GET, POST and DELETE are allowed\n");
  EXPECT_TRUE(ListNonZeroCounters().empty()) << "a refused method counts nothing";
}

}  // namespace
}  // namespace dplanemgmt
