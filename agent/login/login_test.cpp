/*
 * Tests for the login package's pages, session-data decoding, login start, identity-provider
 * callback, logout routes, error page, health ping and scale-test routes. Helpers build a DATA
 * value the way the identity provider sends it: JSON, then gzip, then base64, then URL-encoded for
 * the query. The LoginTest fixture resets the shared agent state before each test or table case.
 * It also installs fakes for the cloud hooks, the session clock and the browser launcher, and
 * records what they receive under mu_. Handlers are called directly through Serve on a real
 * loopback socket. Settle must run before any check of what workers post, and before TearDown
 * resets the hooks.
 */
#include "login/login.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/device/device.h"
#include "common/device/inventory.h"
#include "common/device/session_internal.h"
#include "common/service.h"
#include "dplanemgmt/access.h"
#include "dplanemgmt/logininfo.h"
#include "login/workers.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/testutil.h"

namespace login {
namespace {

// --- fixtures --------------------------------------------------------------------------

std::string Gzip(const std::string& s) {
  // A windowBits of 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one; level 9
  // and memory level 8.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound covers zlib's own framing; the extra 64 bytes cover the larger gzip header and
  // trailer, so one deflate call with Z_FINISH can end the stream.
  std::string out(compressBound(static_cast<uLong>(s.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the compressed length; the buffer is trimmed to it.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Standard base64 with padding, three input bytes to four characters. For 5 bytes, the loop
// encodes bytes 0 to 2 into 4 characters and stops at i = 3, since 5 < 5 fails. The tail then
// encodes bytes 3 and 4 into 3 characters plus one '=', 8 characters in all.
std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  size_t i = 0;
  // Runs over complete groups only: i + 2 < size means bytes i, i+1 and i+2 all exist.
  for (; i + 2 < s.size(); i += 3) {
    // Each char is cast to uint8_t first, so a byte above 127 does not sign-extend into the upper
    // bits of v.
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    o += t[v >> 18];
    o += t[(v >> 12) & 63];
    o += t[(v >> 6) & 63];
    o += t[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // one "=".
  if (i < s.size()) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    o += t[v >> 18];
    o += t[(v >> 12) & 63];
    o += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    o += '=';
  }
  return o;
}

// The DATA value ParseSessionData reads. Callers still URL-encode it before putting it in a query,
// because base64 text can hold '+', '/' and '='.
std::string Data(const std::string& json) { return Base64(Gzip(json)); }

// Percent-encodes every byte outside letters, digits and "-_.~": '+' becomes %2B, '/' becomes %2F
// and '=' becomes %3D, so the base64 text reaches the handler unchanged.
std::string UrlEncode(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      o += static_cast<char>(c);
    } else {
      char b[4];
      // "%%%02X" writes a literal '%' and two upper-case hex digits; the 4-byte buffer holds those
      // three characters and the terminator.
      snprintf(b, sizeof b, "%%%02X", c);
      o += b;
    }
  }
  return o;
}

constexpr const char* kBase = "https://ccp.test";
// Names both Chrome and Safari, so it matches DirectLogin's browser pattern and gets a redirect;
// BrowserNameFromUserAgent reports it as Chrome.
constexpr const char* kChromeUA =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// Reported as Firefox, which the browser table maps to the launcher "firefox".
constexpr const char* kFirefoxUA = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// One request the fake cloud hooks received: its URL, the session token passed with it, and the
// JSON payload as dumped text.
struct Posted {
  std::string url, sesHash, body;
};

// The fake session clock in Unix milliseconds. SetUp resets it and installs it as the device
// timing, and tests advance it to cross time windows without sleeping. It is atomic because
// workers on other threads read it.
std::atomic<int64_t> g_nowMs{1700000000000};

// A fresh agent state for every test: application directory, properties, messages,
// session values, and fakes for the cloud, the data plane and the browser.
class LoginTest : public ::testing::Test {
 protected:
  // gtest calls this once per test, and table-driven tests also call it by hand between cases.
  // Every step therefore overwrites state instead of adding to it.
  void SetUp() override {
    {
      // Recorded calls are cleared under mu_, the same lock the fakes take when they append from
      // worker threads.
      std::lock_guard<std::mutex> lk(mu_);
      posted_.clear();
      launches_.clear();
      launchAsUser_.clear();
      launchError_.clear();
    }
    // A fresh properties file in the scoped application directory, so properties such as
    // userLoggedOut and browserApp read back as "" until a test sets them.
    util::createAppDataFile("config.properties");
    util::ClearMessages();
    util::CcpBaseUrl.Set(kBase);
    util::ConnectivityState.Set("");
    util::LogoutInProgress = false;
    util::CeaIsLoggedIn = false;
    // Sentinel session values: tests compare against 77, 88 and "old-token" to tell whether a
    // handler wrote the session.
    util::SessionExpiryEpoc = 77;
    device::CeaTokenExpTime = 88;
    device::CeaAuthSessionHash.Set("old-token");
    device::Inventory inv;
    // A fixed MAC address: the scale-test login derives its session hash from it, so the expected
    // hash in ScaleTestRoutes depends on this value.
    inv.CoreInv.Mac = "a4.83.e7.12.34.56";
    device::DevProfile.Set(inv);
    dplanemgmt::AutoLoginSession = false;
    LastPingFromWinSvc = 0;
    g_nowMs = 1700000000000;
    device::Timing t;
    // Handlers and workers read time through the device timing, so the tests move time by changing
    // g_nowMs.
    t.NowMs = [] { return g_nowMs.load(); };
    device::SetTiming(t);
    device::SessionHooks h;
    // Records every cloud POST and answers 200 with an empty object. While holdRegister_ is set, a
    // registration blocks; the condition wait releases mu_, so other calls can still record.
    h.PostData = [this](const std::string& url, const std::string& ses, const nlohmann::ordered_json& p) {
      std::unique_lock<std::mutex> lk(mu_);
      posted_.push_back({url, ses, p.dump()});
      // Only registration posts block. ConcurrentCallbacksAttachOnce uses this to keep the
      // post-login worker running while the other callbacks arrive.
      if (url.find("/ceasvc/register") != std::string::npos) released_.wait(lk, [this] { return !holdRegister_; });
      util::HttpResult r;
      r.resp.StatusCode = 200;
      r.resp.Status = "200 OK";
      r.body = "{}";  // registration without a node id: the worker stops there
      // A sign-out reply that echoes its request, session token included.
      if (url.find("/ceasvc/cea-signout") != std::string::npos) r.body = p.dump();
      return r;
    };
    // PUT requests use the same recorder, so they appear in posted_ too.
    h.PutData = h.PostData;
    // The remaining hooks do nothing and report success, so the post-login and logout workers run
    // without a network or a device.
    h.ReinitGeoLocAtLogin = [] {};
    h.CreateTunTap = [](const std::string&) {};
    h.DeleteTunTap = [] {};
    h.StartStunClient = [](const std::string&, const std::string&, uint64_t, const std::string&) {};
    h.CleanupDplaneAll = [] { return true; };
    h.RedirectSaaSTraffic = [](int, int32_t) { return true; };
    h.HandlePolicyMsg = [](const std::string&, const std::string&) { return std::string(); };
    device::SetSessionHooks(h);
    // Records each argv, and whether it was to run as the desktop user, then returns launchError_.
    // An empty text means success; any other text fails the launch with that error.
    SetBrowserLauncher([this](const std::vector<std::string>& argv, bool asUser) {
      std::lock_guard<std::mutex> lk(mu_);
      launches_.push_back(argv);
      launchAsUser_.push_back(asUser);
      return launchError_;
    });
    // A scale of 0 removes the pause before the second launch attempt, so retry paths run at once.
    testing::SetRetryDelayScale(0);
    // Forgets the in-progress login time left by an earlier test or case, so the callback window
    // starts closed until StartLogin opens it.
    testing::Reset();
    ::unsetenv("CEA_BROWSER_LAUNCHER");
  }
  // Workers are awaited before the hooks and the clock are reset, because the hooks capture this
  // fixture and a running worker would still call them.
  void TearDown() override {
    Settle();
    device::ResetSessionHooks();
    device::ResetTiming();
    SetBrowserLauncher(nullptr);
  }
  // Lets the post-login and logout workers finish.
  void Settle() {
    device::WaitPostLoginWorker(util::testing::kWaitLimit);
    testing::WaitForWorkers();
    // Every thread the session code started has ended (not only its work), so nothing it
    // touches is torn down under it when the test binary exits.
    device::detail::WaitSpawned(util::testing::kWaitLimit);
  }
  std::vector<Posted> PostedTo(const std::string& suffix) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Posted> out;
    for (const auto& p : posted_)
      if (p.url.size() >= suffix.size() && p.url.compare(p.url.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(p);
    return out;
  }
  // Drops each stored line up to and including its first '|', leaving the message text. A line
  // without '|' is kept whole: find returns npos, and npos + 1 wraps to 0.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& line : util::GetAllMessages()) out.push_back(line.substr(line.find('|') + 1));
    return out;
  }
  // "" when no message is stored.
  std::string LastMessage() {
    std::vector<std::string> all = Messages();
    return all.empty() ? "" : all.back();
  }

  // The scoped application directory, constructed before SetUp runs, so createAppDataFile writes
  // inside it.
  util::testing::ScopedAppDir dir_;
  // Taken by the fakes whenever they record, and by tests that read the records while workers may
  // still run.
  std::mutex mu_;
  std::vector<Posted> posted_;
  std::vector<std::vector<std::string>> launches_;
  std::vector<bool> launchAsUser_;
  std::string launchError_;
  bool holdRegister_ = false;  // the registration waits until this is cleared
  // Notified after holdRegister_ is cleared, to wake the registrations blocked in the fake.
  std::condition_variable released_;
};

// Runs a handler on the calling thread with a request built from the arguments, and returns the
// writer so status, headers and body can be read. By default the request is a GET from a loopback
// address with no User-Agent.
common::ResponseWriter Serve(void (*h)(common::ResponseWriter&, common::Request&), const std::string& query,
                             const std::string& remote = "127.0.0.1:52000", const std::string& ua = "",
                             const std::string& method = "GET") {
  // The request comes over loopback from this process's user, which is the agent's own.
  util::testing::LoopbackConnection peer;
  common::Request r;
  r.method = method;
  r.rawQuery = query;
  r.remoteAddr = remote;
  // The seat check reads the peer's user from this descriptor. peer is a local, so the socket
  // stays open for the whole handler call.
  r.fd = peer.served();
  // An empty ua leaves the header out. DirectLogin then fails its browser pattern and launches a
  // browser instead of redirecting.
  if (!ua.empty()) r.header.Set("User-Agent", ua);
  common::ResponseWriter w;
  h(w, r);
  return w;
}

// "/login" from a browser: the login the identity provider's callback answers.
void StartLogin() {
  // The agent names Chrome, so DirectLogin answers 302. It also sets "Login in Progress" and
  // stamps the start time that opens the callback window.
  ASSERT_EQ(Serve(DirectLogin, "", "127.0.0.1:1",
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0")
                .status(),
            302);
}

// --- pages and small functions ----------------------------------------------------------

TEST(Pages, MessagePageBytes) {
  // The whole page is compared byte for byte; the second argument appears nowhere in it.
  EXPECT_EQ(htmlOut("Logout Success!", "ignored"),
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\nimg {\n  display: block;\n"
            "  margin-left: auto;\n  margin-right: auto;\n}\n.center {\n  padding: 20px 0;\n"
            "  border: 3px solid white;\n  text-align: center;\n}\n</style>\n</head>\n<body>\n"
            "<div class=\"center\">\n<h2>Logout Success!</h2>\n</div>\n</body>\n</html>\n");
  // successPage ignores its arguments, so the tests compare against successPage("", "") whatever
  // the user name.
  EXPECT_NE(successPage("a", "b").find("<h2>Authentication Success!</h2>\n</div>"), std::string::npos);
}

TEST(Pages, ErrorPageEscapesEveryValueInOnePass) {
  // The name holds markup and a template-like {{e}}. Escaping in one pass leaves {{e}} literal in
  // the output, and the error text is not substituted into it. "lOGIN request" is title-cased to
  // "Login Request".
  std::string p = renderErrorPage("<script>x</script>{{e}}", "a & \"b\"", "lOGIN request");
  EXPECT_NE(p.find("<h2>Login Request Failed!</h2>\n"
                   "<p>&lt;script&gt;x&lt;/script&gt;{{e}}, please contact support/admin.</p>\n"
                   "<p>Error - a &amp; &#34;b&#34;.</p>\n"),
            std::string::npos)
      << p;
  // msg1 is escaped, so the injected tag appears only as "&lt;img".
  EXPECT_EQ(htmlOut("<img src=x onerror=alert(1)>", "").find("<img"), std::string::npos);
}

TEST(LocalAddress, Table) {
  struct {
    const char* addr;
    bool local;
  } cases[] = {{"[::1]:52000", true},           {"127.0.0.1:52000", true},  {"localhost:52000", true},
               {"[::ffff:127.0.0.1]:52000", false}, {"127.0.0.2:52000", false}, {"", false},
               {"10.0.0.1:80", false},           {"[::1]", false},            {"[fe80::1]:1", false}};
  for (const auto& c : cases) EXPECT_EQ(isLocalhost(c.addr), c.local) << c.addr;
}

TEST(Browsers, UserAgentNamesAndUrlCheck) {
  struct {
    const char* ua;
    const char* name;
  } cases[] = {
      {kChromeUA, "Chrome"},
      {kFirefoxUA, "Firefox"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 OPR/105.0",
       "Opera"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0",
       "Edge"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36",
       "HeadlessChrome"},
      {"curl/7.88.1", ""},
      {"", ""},
  };
  // The Opera and Edge agents also contain Chrome and Safari, yet their own token decides the
  // name. A curl agent, or none at all, names no browser.
  for (const auto& c : cases) EXPECT_EQ(BrowserNameFromUserAgent(c.ua), c.name) << c.ua;
  // Five browser names map to a launcher.
  EXPECT_EQ(browserApp().size(), 5u);

  struct {
    const char* url;
    bool ok;
  } urls[] = {{"https://ccp.test/ceasvc/idp/login", true}, {"http://localhost:9091/logout", true},
              {"file:///etc/passwd", false},              {"https://", false},
              {"https://x/a b", false},                   {"https://x/\n-a", false},
              {"javascript:alert(1)", false},             {"-https://x", false},
              {"https:///path", false}};
  for (const auto& c : urls) EXPECT_EQ(IsBrowserUrl(c.url), c.ok) << c.url;
}

// --- the identity provider's DATA --------------------------------------------------------

TEST(SessionDataDecoding, Table) {
  // 100000 nested arrays beside a valid id; the table expects this data to be refused.
  std::string deep = "{\"id\":\"t\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The fields after ok are checked only for accepted cases.
  struct {
    const char* what;
    std::string data;
    bool ok;
    std::string token, account, sessionId;
    bool hasExp;
    int64_t exp;
  } cases[] = {
      {"all fields", Data(R"({"id":"tok","sessionId":"s1","email":"a.b@x.org","exp":{"epochSecond":1893456000.9}})"),
       true, "tok", "a.b", "s1", true, 1893456000},
      {"negative fraction truncates toward zero", Data(R"({"id":"tok","exp":{"epochSecond":-5.7}})"), true, "tok", "",
       "", true, -5},
      {"email without @", Data(R"({"id":"tok","email":"bob"})"), true, "tok", "bob", "", false, 0},
      {"exp not an object", Data(R"({"id":"tok","exp":12})"), true, "tok", "", "", false, 0},
      {"sessionId not text", Data(R"({"id":"tok","sessionId":5})"), true, "tok", "", "", false, 0},
      {"two gzip members", Base64(Gzip(R"({"id":"t)") + Gzip(R"(ok"})")), true, "tok", "", "", false, 0},
      {"not base64", "%%%%", false},
      {"base64 without padding", Base64(Gzip("{}")).substr(0, Base64(Gzip("{}")).size() - 1), false},
      {"not gzip", Base64("plain text, not gzip"), false},
      {"truncated gzip", Base64(Gzip(R"({"id":"tok"})").substr(0, 12)), false},
      {"too long", std::string(kMaxDataChars + 4, 'A'), false},
      {"inflates beyond 1 MiB", Data("{\"id\":\"" + std::string(2 << 20, 'a') + "\"}"), false},
      {"JSON array", Data("[1,2]"), false},
      {"not JSON", Data("id=tok"), false},
      {"no id", Data(R"({"email":"a@b"})"), false},
      {"empty id", Data(R"({"id":"","email":"a@b"})"), false},
      {"id not text", Data(R"({"id":12})"), false},
      {"epochSecond not a number", Data(R"({"id":"tok","exp":{"epochSecond":"1"}})"), false},
      {"epochSecond out of range", Data(R"({"id":"tok","exp":{"epochSecond":1e300}})"), false},
      {"deep nesting", Data(deep), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionData d = ParseSessionData(c.data);
    EXPECT_EQ(d.ok, c.ok) << d.error;
    // A refusal only has to carry a non-empty error text.
    if (!c.ok) {
      EXPECT_FALSE(d.error.empty());
      continue;
    }
    EXPECT_EQ(d.token, c.token);
    EXPECT_EQ(d.accountId, c.account);
    EXPECT_EQ(d.sessionId, c.sessionId);
    EXPECT_EQ(d.hasExp, c.hasExp);
    EXPECT_EQ(d.exp, c.exp);
    // Searches for the quoted "\"tok\"", so only the token as a JSON string counts as a leak in
    // the log text.
    EXPECT_EQ(d.redactedJson.find(c.token == "tok" ? "\"tok\"" : "x"), std::string::npos) << d.redactedJson;
    // The session id must be masked in the log text like the token.
    if (!c.sessionId.empty()) {
      EXPECT_EQ(d.redactedJson.find(c.sessionId), std::string::npos) << d.redactedJson;
    }
  }
  // What is logged of a large object stays a short line.
  SessionData big = ParseSessionData(Data(R"({"id":"tok","pad":")" + std::string(500000, 'p') + R"("})"));
  EXPECT_TRUE(big.ok) << big.error;
  // The 500000-character pad is cut at 4096 bytes and "..." is appended, 4099 bytes in all.
  EXPECT_EQ(big.redactedJson.size(), 4096u + 3);
  EXPECT_EQ(big.redactedJson.substr(big.redactedJson.size() - 6), "ppp...");
}

// --- the callback ------------------------------------------------------------------------

// Every refusal, in the order the callback tests them: each case's condition alone, and
// nothing of the session is taken from the request.
TEST_F(LoginTest, CallbackRefusalsInOrder) {
  // A callback that would be accepted. Each case breaks one condition of it, or arranges state
  // that refuses it.
  const std::string good = "name=bob&DATA=" + UrlEncode(Data(R"({"id":"new-token","email":"bob@x"})"));
  std::string deep = "{\"id\":\"t\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // state is the connectivity state expected afterwards. For example, "login started too long ago"
  // moves the clock by exactly 300000 ms. now - started then equals the window, the "<" test
  // fails, the callback is refused and the stale "Login in Progress" is cleared to "". "login
  // state changed since" keeps "Disconnected", because only "Login in Progress" is cleared.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string query;
    std::string remote;
    int status;
    std::string body;
    std::string message;  // "" when none is appended
    std::string state;
  } cases[] = {
      {"logout clean-up running, even from afar", [] { util::LogoutInProgress = true; util::ConnectivityState.Set("Connected"); },
       good, "10.0.0.5:4000", 400, htmlOut("Login Request rejected. Post logout actions are in progress", ""),
       "Login Request rejected. Post logout actions are in progress", "Connected"},
      {"already connected, even from afar", [] { util::ConnectivityState.Set("Connected"); }, good, "10.0.0.5:4000",
       200, htmlOut("Already logged in.", ""), "", "Connected"},
      {"replay while a session is attached", [] { util::CeaIsLoggedIn = true; util::ConnectivityState.Set(""); },
       good, "127.0.0.1:1", 200, htmlOut("Already logged in.", ""), "", ""},
      {"no login started", [] { testing::Reset(); }, good, "127.0.0.1:1", 400,
       htmlOut("Login Request rejected. No login in progress", ""), "Rejected login request - no login in progress",
       ""},
      {"login state changed since", [] { util::ConnectivityState.Set("Disconnected"); }, good, "127.0.0.1:1", 400,
       htmlOut("Login Request rejected. No login in progress", ""), "Rejected login request - no login in progress",
       "Disconnected"},
      {"login started too long ago", [] { g_nowMs += kLoginCallbackWindowSeconds * 1000; }, good, "127.0.0.1:1", 400,
       htmlOut("Login Request rejected. No login in progress", ""), "Rejected login request - no login in progress",
       ""},
      {"remote caller", [] {}, good, "10.1.2.3:5000", 200,
       "Login not permitted from: 10.1.2.3:5000", "Rejected login request from external IP", ""},
      {"mapped loopback is remote", [] {}, good, "[::ffff:127.0.0.1]:52000", 200,
       "Login not permitted from: [::ffff:127.0.0.1]:52000", "Rejected login request from external IP", ""},
      {"no cloud base URL", [] { util::CcpBaseUrl.Set(""); }, good, "[::1]:9", 200,
       "Rejected Login request as Login-Url is not defined in Cloud Connect",
       "Rejected login request. Login url not configured in CC", ""},
      {"no name", [] {}, "DATA=x", "127.0.0.1:1", 200,
       renderErrorPage("Hello", "Rejected login request via Browser - no user id", "login"),
       "Rejected login request via Browser - no user id", ""},
      {"cloud URL differs by a slash", [] {}, "cCpBaseUrl=https%3A%2F%2Fccp.test%2F&" + good, "127.0.0.1:1", 200,
       renderErrorPage("bob",
                       "your Login request to cCP https://ccp.test/ is different than the cCP configured in Cloud "
                       "connect (https://ccp.test)",
                       "Login"),
       "Rejected login request via Browser - url mismatch error", ""},
      {"cloud URL differs in case", [] {}, "cCpBaseUrl=https%3A%2F%2FCCP.test&" + good, "127.0.0.1:1", 200,
       renderErrorPage("bob",
                       "your Login request to cCP https://CCP.test is different than the cCP configured in Cloud "
                       "connect (https://ccp.test)",
                       "Login"),
       "Rejected login request via Browser - url mismatch error", ""},
      {"no DATA, name escaped", [] {}, "name=%3Cb%3Ebob", "127.0.0.1:1", 200,
       "Login is rejected &lt;b&gt;bob - Missing user data", "Rejected login request via Browser - invalid auth data",
       ""},
      {"empty DATA", [] {}, "name=bob&DATA=", "127.0.0.1:1", 200, "Login is rejected bob - Missing user data",
       "Rejected login request via Browser - invalid auth data", ""},
      {"bad base64", [] {}, "name=bob&DATA=%25%25%25", "127.0.0.1:1", 200, "", "", ""},
      {"bad gzip", [] {}, "name=bob&DATA=" + UrlEncode(Base64("not gzip")), "127.0.0.1:1", 200, "", "", ""},
      {"oversized", [] {}, "name=bob&DATA=" + std::string(kMaxDataChars + 4, 'A'), "127.0.0.1:1", 200, "", "", ""},
      {"wrong JSON", [] {}, "name=bob&DATA=" + UrlEncode(Data("[\"id\"]")), "127.0.0.1:1", 200, "", "", ""},
      {"missing id", [] {}, "name=bob&DATA=" + UrlEncode(Data(R"({"email":"bob@x","exp":{"epochSecond":5}})")),
       "127.0.0.1:1", 200, "", "", ""},
      {"empty id", [] {}, "name=bob&DATA=" + UrlEncode(Data(R"({"id":"","email":"bob@x"})")), "127.0.0.1:1", 200, "",
       "", ""},
      {"nested too deeply", [] {}, "name=bob&DATA=" + UrlEncode(Data(deep)), "127.0.0.1:1", 200, "", "", ""},
  };
  // Each case resets the fixture and starts a real login first, so only the case's own arrangement
  // stands between the callback and acceptance.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called by hand, since gtest runs SetUp only once for the whole test.
    SetUp();
    StartLogin();
    c.arrange();
    // Messages are counted from here, so anything stored before the callback is not counted.
    size_t before = Messages().size();
    common::ResponseWriter w = Serve(AuthLogin, c.query, c.remote, kChromeUA);
    // Unusable DATA (bad base64, bad gzip, oversized, wrong JSON, no id, deep nesting) ends with
    // status 200, an empty body and no message.
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // The CORS headers are set right after the seat check and before every other refusal, so every
    // case sees them.
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
    std::vector<std::string> msgs = Messages();
    if (c.message.empty()) {
      EXPECT_EQ(msgs.size(), before);
    } else {
      ASSERT_EQ(msgs.size(), before + 1);
      EXPECT_EQ(msgs.back(), c.message);
    }
    // Whatever the refusal, the session keeps the sentinel values from SetUp, and userLoggedOut
    // stays unset.
    EXPECT_EQ(util::ConnectivityState.Get(), c.state);
    EXPECT_EQ(device::CeaAuthSessionHash.Get(), "old-token");
    EXPECT_EQ(util::SessionExpiryEpoc.load(), 77);
    EXPECT_EQ(device::CeaTokenExpTime.load(), 88);
    EXPECT_EQ(device::DevProfile.Core().AtHash, "");
    EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "");
    Settle();
    // No registration post means no post-login worker was started.
    EXPECT_TRUE(PostedTo("/ceasvc/register").empty());
    util::LogoutInProgress = false;
    util::CeaIsLoggedIn = false;
  }
}

// A callback is taken only as the answer to a login this device started, and session data
// is taken once: a page that sends the browser to the callback without "/login", or again
// with the data of an earlier login, gets nothing.
TEST_F(LoginTest, ForgedAndReplayedCallbacksAreRefused) {
  const std::string first = "name=alice&DATA=" + UrlEncode(Data(R"({"id":"tok-A","email":"alice@x"})"));
  const std::string forged = "name=mallory&DATA=" + UrlEncode(Data(R"({"id":"tok-M","email":"mallory@x"})"));
  const std::string second = "name=alice&DATA=" + UrlEncode(Data(R"({"id":"tok-B","email":"alice@x"})"));
  const std::string noLogin = htmlOut("Login Request rejected. No login in progress", "");
  const std::string used = htmlOut("Login Request rejected. Session data already used", "");
  // Logs out through "/logout" and waits for the worker, which leaves "Disconnected". An ASSERT
  // inside the lambda returns only from the lambda.
  auto logout = [&] {
    ASSERT_EQ(Serve(DirectLogout, "", "127.0.0.1:2").status(), 302);
    Settle();
    ASSERT_EQ(util::ConnectivityState.Get(), "Disconnected");
  };
  // After an acceptance, checks that the profile holds the new token, then marks the session
  // attached by hand, as a real attach would.
  auto accepted = [&](const std::string& token) {
    Settle();
    util::CeaIsLoggedIn = true;  // the fake registration stops short of attaching
    util::ConnectivityState.Set("Connected");
    EXPECT_EQ(device::DevProfile.Core().AtHash, token);
  };
  // query refers to one of the three strings above, which outlive the table.
  struct Step {
    const char* what;
    std::function<void()> before;
    const std::string& query;
    int status;
    std::string body;
    std::string token;  // the session's token afterwards
  } steps[] = {
      {"forged while logged out", [] {}, forged, 400, noLogin, ""},
      {"the user's login", [] { StartLogin(); }, first, 200, successPage("", ""), "tok-A"},
      {"replayed after the logout", logout, first, 400, noLogin, ""},
      {"replayed during the next login", [] { StartLogin(); }, first, 400, used, ""},
      {"that login goes on", [] {}, second, 200, successPage("", ""), "tok-B"},
      {"its data replayed once more during another login", [&] { logout(); StartLogin(); }, second, 400, used, ""},
  };
  // Step 3 is refused because, after the logout, no login is awaited. Step 4 starts a login, so
  // only the remembered digest of tok-A refuses the replay. Step 5's fresh data is still accepted
  // during that same login, because a used-token refusal leaves the login in progress.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.before();
    size_t before = Messages().size();
    common::ResponseWriter w = Serve(AuthLogin, st.query, "127.0.0.1:1", kChromeUA);
    EXPECT_EQ(w.status(), st.status);
    EXPECT_EQ(w.body(), st.body);
    if (st.status == 200) {
      accepted(st.token);
      continue;
    }
    // Messages()[before] is the first message this callback added.
    ASSERT_GT(Messages().size(), before);
    EXPECT_EQ(Messages()[before], st.body == used ? "Rejected login request via Browser - session data already used"
                                                  : "Rejected login request - no login in progress");
    // A refusal leaves the profile's token as the step before left it: "" at the start and after
    // each logout.
    EXPECT_EQ(device::DevProfile.Core().AtHash, st.token);
    Settle();
  }
  EXPECT_EQ(PostedTo("/ceasvc/register").size(), 2u) << "only the two logins the user started registered";
  // The forged token never reaches the cloud.
  for (const auto& p : PostedTo("/ceasvc/register")) EXPECT_NE(p.sesHash, "tok-M");
}

// An OPTIONS from a remote address with no login started still gets 200 with only the headers. It
// returns before the login lock and every later refusal, but after the seat check, which this
// process's own user passes.
TEST_F(LoginTest, CallbackOptionsChangesNothing) {
  util::ConnectivityState.Set("Login in Progress");
  common::ResponseWriter w = Serve(AuthLogin, "name=x", "10.0.0.1:1", "", "OPTIONS");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"),
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html");
  EXPECT_EQ(util::ConnectivityState.Get(), "Login in Progress");
  EXPECT_TRUE(Messages().empty());
}

TEST_F(LoginTest, AcceptedCallbackStoresSessionAndStartsWorker) {
  std::string data =
      Data(R"({"id":"tok-1","sessionId":"s-9","email":"alice@example.com","exp":{"epochSecond":1893456000.7}})");
  StartLogin();
  common::ResponseWriter w = Serve(AuthLogin, "name=alice&cCpBaseUrl=https%3A%2F%2Fccp.test%3A-1&DATA=" + UrlEncode(data),
                                   "[::1]:52000", kFirefoxUA);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), successPage("", ""));
  EXPECT_EQ(device::CeaAuthSessionHash.Get(), "tok-1");
  EXPECT_EQ(device::CeaTokenExpTime.load(), 1893456000);
  EXPECT_EQ(util::SessionExpiryEpoc.load(), 1893456000);
  // The account id is the e-mail up to its '@'.
  device::HwSwInv rec = device::DevProfile.Core();
  EXPECT_EQ(rec.AccountId, "alice");
  EXPECT_EQ(rec.AtHash, "tok-1");
  EXPECT_EQ(rec.SessionId, "s-9");
  EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "0");
  // The Firefox agent selects the "firefox" launcher, stored for later browser launches.
  EXPECT_EQ(util::GetAppProperty("browserApp"), "firefox");
  std::vector<std::string> msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Authentication successful for user alice"), msgs.end());
  Settle();
  auto reg = PostedTo("/ceasvc/register");
  ASSERT_EQ(reg.size(), 1u);
  // Registration goes to the configured base URL, with the new token as session hash.
  EXPECT_EQ(reg[0].url, "https://ccp.test/ceasvc/register");
  EXPECT_EQ(reg[0].sesHash, "tok-1");
}

// A user name with line breaks or of any length stays one bounded line in the message list.
TEST_F(LoginTest, SuccessMessageStaysOneLine) {
  // In the first case, %0A and %0D decode to line breaks, which become spaces. In the second, the
  // line is cut at 1024 - 3 = 1021 bytes: 35 bytes of prefix and 986 'n's, then "...", 1024 in
  // all.
  struct {
    std::string name, message;
  } cases[] = {
      {"bob%0A2026-01-01 00:00:00|forged%0D", "Authentication successful for user bob 2026-01-01 00:00:00|forged "},
      {std::string(3000, 'n'), "Authentication successful for user " + std::string(1024 - 3 - 35, 'n') + "..."},
  };
  for (const auto& c : cases) {
    SetUp();
    StartLogin();
    // The name is placed in the query as written, so its %0A and %0D reach the handler decoded as
    // line breaks.
    std::string q = "name=" + c.name + "&DATA=" + UrlEncode(Data(R"({"id":"tok"})"));
    EXPECT_EQ(Serve(AuthLogin, q, "127.0.0.1:1").body(), successPage("", ""));
    Settle();
    // The post-login worker adds its own messages; none may come from the name.
    std::vector<std::string> msgs = Messages();
    ASSERT_FALSE(msgs.empty());
    // The success message is the first one stored; the worker's come after it.
    EXPECT_EQ(msgs[0], c.message);
    for (size_t i = 1; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].find("forged"), std::string::npos) << msgs[i];
      EXPECT_EQ(msgs[i].find("nnn"), std::string::npos) << msgs[i];
    }
  }
}

// Callbacks that arrive together: one takes the session, the others find it being attached.
TEST_F(LoginTest, ConcurrentCallbacksAttachOnce) {
  {
    // Registration blocks, so the worker of the first accepted callback is still running when the
    // others take the lock. They then find the session being attached.
    std::lock_guard<std::mutex> lk(mu_);
    holdRegister_ = true;
  }
  StartLogin();
  // Eight threads with distinct tokens call the callback at once. g_loginMu makes them take turns,
  // so exactly one passes the session check.
  constexpr int kCallers = 8;
  std::vector<std::string> bodies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&bodies, i] {
      std::string data = Data(R"({"id":"tok-)" + std::to_string(i) + R"("})");
      bodies[i] = Serve(AuthLogin, "name=u&DATA=" + UrlEncode(data), "127.0.0.1:1").body();
    });
  }
  for (auto& t : callers) t.join();
  // accepted stays -1 until a success page is seen; a second success fails the test.
  int accepted = -1, refused = 0;
  for (int i = 0; i < kCallers; ++i) {
    if (bodies[i] == successPage("", "")) {
      EXPECT_EQ(accepted, -1) << "two callbacks accepted";
      accepted = i;
    } else if (bodies[i] == htmlOut("Already logged in.", "")) {
      ++refused;
    }
  }
  ASSERT_NE(accepted, -1);
  EXPECT_EQ(refused, kCallers - 1);
  // The stored token names the winning thread.
  EXPECT_EQ(device::CeaAuthSessionHash.Get(), "tok-" + std::to_string(accepted));
  {
    std::lock_guard<std::mutex> lk(mu_);
    holdRegister_ = false;
  }
  // The flag is cleared under mu_ before the notify, so a woken registration sees it false and
  // returns.
  released_.notify_all();
  Settle();
  auto reg = PostedTo("/ceasvc/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].sesHash, "tok-" + std::to_string(accepted));
}

// A login without e-mail or expiry is accepted, and its session can still be ended.
TEST_F(LoginTest, SessionWithoutEmailLogsOutWithTokenOnly) {
  // A remembered "opera" launcher. The curl agent names no browser, so the callback leaves it as
  // it is.
  util::SetAppProperty("browserApp", "opera");
  StartLogin();
  common::ResponseWriter w =
      Serve(AuthLogin, "name=&DATA=" + UrlEncode(Data(R"({"id":"tok-2"})")), "127.0.0.1:1", "curl/8.0");
  EXPECT_EQ(w.body(), successPage("", ""));
  // With no exp, SessionExpiryEpoc becomes 0. CeaTokenExpTime keeps its sentinel 88, since only a
  // present exp writes it.
  EXPECT_EQ(util::SessionExpiryEpoc.load(), 0);
  EXPECT_EQ(device::CeaTokenExpTime.load(), 88);
  EXPECT_EQ(device::DevProfile.Core().AccountId, "");
  EXPECT_EQ(util::GetAppProperty("browserApp"), "opera");
  std::vector<std::string> msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Authentication successful for user "), msgs.end());
  Settle();

  w = Serve(DirectLogout, "", "127.0.0.1:2");
  EXPECT_EQ(w.status(), 302);
  Settle();
  auto out = PostedTo("/ceasvc/cea-signout");
  ASSERT_EQ(out.size(), 1u);
  // With no account id, the sign-out payload holds only sesHash.
  EXPECT_EQ(out[0].body, R"({"sesHash":"tok-2"})");
  EXPECT_EQ(out[0].sesHash, "tok-2");
}

// Unusable session data is logged as a fault of the request; the session token itself
// appears in no log line, from the callback through the logout's sign-out.
TEST_F(LoginTest, FaultsAreLoggedButNeverTheToken) {
  const std::string token = "tok-secret-4711";
  std::vector<std::string> lines;
  std::mutex linesMu;
  // Captures every log line at Trace level. Worker threads may call the sink too, hence linesMu.
  util::log::InstallSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(linesMu);
    lines.emplace_back(l);
  });
  util::log::SetLevel(util::LogLevel::Trace);
  auto logged = [&](const std::string& text) {
    std::lock_guard<std::mutex> lk(linesMu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };

  StartLogin();
  // DATA without an id fails to parse and is logged as a recovered fault; the answer body stays
  // empty.
  Serve(AuthLogin, "name=bob&DATA=" + UrlEncode(Data(R"({"email":"bob@x"})")), "127.0.0.1:1", kChromeUA);
  EXPECT_TRUE(logged("AuthLogin() - Recovered from Panic"));
  EXPECT_TRUE(logged("Execution resumed."));
  // A fresh login start is needed: the refused data ended the previous one by clearing the state.
  StartLogin();

  std::string data = Data(R"({"id":")" + token + R"(","sessionId":"s-1","email":"bob@x","exp":{"epochSecond":5}})");
  common::ResponseWriter w = Serve(AuthLogin, "name=bob&DATA=" + UrlEncode(data), "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.body(), successPage("", ""));
  Settle();
  w = Serve(DirectLogout, "", "127.0.0.1:2");
  EXPECT_EQ(w.status(), 302);
  Settle();
  util::log::InstallSink(nullptr);
  util::log::SetLevel(util::LogLevel::Info);
  ASSERT_EQ(PostedTo("/ceasvc/cea-signout").size(), 1u);
  EXPECT_TRUE(logged("Login request by user=bob"));
  EXPECT_TRUE(logged("DATA JSON => >>"));
  // Only "secret-4711" is searched, so a line showing the token with its first characters cut off
  // is still found.
  EXPECT_FALSE(logged(token.substr(4)));
  EXPECT_FALSE(logged("s-1")) << "the session id is masked like the token";
  // Sixteen characters from the middle of the encoded DATA; the raw query value may not appear in
  // the log either, since QueryForLog shows only its length.
  EXPECT_FALSE(logged(data.substr(data.size() / 2, 16)));
}

// Refusals that any page can make the browser repeat (an image in a loop) are each answered,
// but only the first few of a kind in a minute reach the log and the message list, so a flood
// neither pushes the user's messages out nor rotates the log away.
TEST_F(LoginTest, RefusalsAPageRepeatsAreListedAFewTimes) {
  util::SetAppProperty("userLoggedOut", "0");
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  // One refusal of each kind: a callback with no login started, plus "/login" and "/logout" marked
  // cross-site. Each gets its status however many arrive.
  auto refuseEach = [] {
    ASSERT_EQ(Serve(AuthLogin, "name=x&DATA=y", "127.0.0.1:1").status(), 400);
    util::testing::LoopbackConnection peer;
    common::Request r;
    r.method = "GET";
    r.remoteAddr = "127.0.0.1:1";
    r.fd = peer.served();
    r.header.Set("Sec-Fetch-Site", "cross-site");
    for (auto* route : {DirectLogin, DirectLogout}) {
      common::ResponseWriter w;
      route(w, r);
      ASSERT_EQ(w.status(), 403);
    }
  };
  // Counts the entries that contain text anywhere, not only whole matches.
  auto count = [](const auto& list, const std::string& text) {
    return std::count_if(list.begin(), list.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  const char* kMessages[] = {"Rejected login request - no login in progress",
                             "Login Request rejected. Login not started on this device",
                             "Logout Request rejected. Logout not started on this device"};
  const char* kLines[] = {"Rejected login request: no login started", "(DirectLogin) Rejected login request from",
                          "(DirectLogout) Rejected logout request from"};
  // Checks the three message kinds and the three log-line kinds against the same count.
  auto expectListed = [&](long times) {
    const std::vector<std::string> messages = Messages();
    for (const char* m : kMessages) {
      SCOPED_TRACE(m);
      EXPECT_EQ(count(messages, m), times);
    }
    for (const char* l : kLines) {
      SCOPED_TRACE(l);
      EXPECT_EQ(count(lines, l), times);
    }
  };
  // 500 rounds of each kind; only kRefusalsListedPerMinute of each reach the message list and the
  // log.
  for (int i = 0; i < 500; ++i) refuseEach();
  expectListed(kRefusalsListedPerMinute);
  // The minute counts from the first refusal listed, on the session clock (nothing sleeps).
  g_nowMs += 30000;
  // 30000 ms after the first listed refusal, still inside its minute: answered, not listed.
  refuseEach();
  g_nowMs += 29999;
  // At 59999 ms, still inside the minute, so the counts stay the same.
  refuseEach();
  expectListed(kRefusalsListedPerMinute);
  // At exactly 60000 ms a new minute opens, and this refusal is listed: one more of each.
  g_nowMs += 1;
  refuseEach();
  util::log::InstallSink(nullptr);
  expectListed(kRefusalsListedPerMinute + 1);
  for (const char* l : kLines) {
    auto last = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& x) { return x.find(l) != x.npos; });
    ASSERT_NE(last, lines.rend());
    // The new minute's first line reports those of its kind left out in the minute before: 502
    // refusals came in it, less the ones listed.
    EXPECT_NE(last->find("(492 more left out)"), std::string::npos) << *last;
  }
  // None of the refusals touched the logged-out mark.
  EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "0");
}

// --- login start -------------------------------------------------------------------------

TEST_F(LoginTest, DirectLoginRedirectsBrowserAndExpiresStaleProgress) {
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  common::ResponseWriter w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  util::log::InstallSink(nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The log call joins its parts with no separator, hence "truelogin".
    return l.find("redirectOk: truelogin Url : https://ccp.test/ceasvc/idp/login") != std::string::npos;
  }));
  EXPECT_EQ(w.status(), 302);
  // The configured login URL's "/auth/login" is replaced by "/idp/login".
  EXPECT_EQ(w.header().Get("Location"), "https://ccp.test/ceasvc/idp/login");
  EXPECT_EQ(w.body(), "OK");
  EXPECT_EQ(util::ConnectivityState.Get(), "Login in Progress");

  // 59 s after the start, still within kLoginInProgressExpirySeconds, so the second request is
  // told a login is in progress.
  g_nowMs += 59000;
  w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), htmlOut("Already login in progress.", ""));

  // No callback came within a minute: the abandoned login no longer blocks.
  g_nowMs += 2000;
  // At 61 s, now - started = 61000 is not below 60000, so a new login starts and is redirected.
  w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.status(), 302);
  // Browser callers are redirected, never launched.
  EXPECT_TRUE(launches_.empty());
}

// How a request shows the page it comes from: the browser's Sec-Fetch-Site mark, or the
// Origin that browsers without the mark still send with a form or a script's request.
struct PageMark {
  // header and value form the one header the request carries.
  const char* header;  // "" for neither
  const char* value;
  bool foreign;       // a page of another site: nothing may start or end
  uint16_t port = 0;  // the port the request came in on (0: the plain service's)
};
const PageMark kPageMarks[] = {
    {"Sec-Fetch-Site", "cross-site", true},
    {"Sec-Fetch-Site", "same-site", true},
    {"Sec-Fetch-Site", "none", false},
    {"Sec-Fetch-Site", "same-origin", false},
    {"", "", false},
    {"Origin", "https://evil.example", true},
    {"Origin", "null", true},
    {"Origin", "http://localhost:9091.evil.example", true},
    {"Origin", "https://localhost:9091", true},
    {"Origin", "http://localhost:9091", false},
    {"Origin", "http://[::1]:9091", false},
    {"Origin", "https://localhost:9092", false, 9092},  // a page of the TLS service, to it
    {"Origin", "http://localhost:9091", true, 9092},
};

// A page of another site that opens "/login" (to forge the callback after it) starts no
// login; one the user opens, or a program, does.
TEST_F(LoginTest, DirectLoginFromAnotherSitesPageStartsNothing) {
  for (const PageMark& c : kPageMarks) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    SetUp();
    util::testing::LoopbackConnection peer;
    common::Request r;
    r.method = "GET";
    r.remoteAddr = "127.0.0.1:1";
    r.fd = peer.served();
    // The port the request came in on, which decides which Origin counts as the service's own.
    r.localPort = c.port;
    r.header.Set("User-Agent", kChromeUA);
    // The empty header string is false here, so that case sends neither header.
    if (*c.header) r.header.Set(c.header, c.value);
    common::ResponseWriter w;
    DirectLogin(w, r);
    EXPECT_EQ(w.status(), c.foreign ? 403 : 302);
    if (c.foreign) {
      EXPECT_EQ(w.body(), htmlOut("Login Request rejected! Login not started on this device", ""));
      EXPECT_EQ(LastMessage(), "Login Request rejected. Login not started on this device");
      // The refusal comes before the login lock, so the state stays "".
      EXPECT_EQ(util::ConnectivityState.Get(), "");
      // Its callback is then refused too.
      std::string q = "name=m&DATA=" + UrlEncode(Data(R"({"id":"tok-m"})"));
      // With no login started, its callback finds nothing awaited and is refused.
      EXPECT_EQ(Serve(AuthLogin, q, "127.0.0.1:1", kChromeUA).status(), 400);
    } else {
      EXPECT_EQ(util::ConnectivityState.Get(), "Login in Progress");
    }
  }
}

TEST_F(LoginTest, DirectLoginLaunchesBrowserForOtherCallers) {
  // The launch command uses CEA_BROWSER_LAUNCHER when set, else the remembered browserApp program,
  // else xdg-open. The table shows only the test launcher running as the agent's own user (asUser
  // false).
  struct {
    const char* what;
    const char* browserApp;
    const char* testLauncher;
    std::string error;
    std::vector<std::string> argv;
    bool asUser;
    int status;
    int attempts;
  } cases[] = {
      {"default launcher", "", "", "", {"xdg-open", "https://ccp.test/ceasvc/idp/login"}, true, 200, 1},
      {"remembered browser", "firefox", "", "", {"firefox", "https://ccp.test/ceasvc/idp/login"}, true, 200, 1},
      {"test launcher", "firefox", "/opt/t/launch", "", {"/opt/t/launch", "https://ccp.test/ceasvc/idp/login"}, false,
       200, 1},
      {"both attempts fail", "", "", "exit status 1", {"xdg-open", "https://ccp.test/ceasvc/idp/login"}, true, 500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    launches_.clear();
    launchAsUser_.clear();
    util::SetAppProperty("browserApp", c.browserApp);
    if (*c.testLauncher) ::setenv("CEA_BROWSER_LAUNCHER", c.testLauncher, 1);
    launchError_ = c.error;
    util::ConnectivityState.Set("Disconnected");
    // A remote address with no User-Agent: the start is not refused, and the empty agent fails the
    // browser pattern, so a browser is launched.
    common::ResponseWriter w = Serve(DirectLogin, "", "10.0.0.1:1", "");
    EXPECT_EQ(w.status(), c.status);
    // Two attempts when both fail; the pause between them is scaled to 0 in SetUp.
    ASSERT_EQ(launches_.size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(launches_[0], c.argv);
    EXPECT_EQ(launchAsUser_[0], c.asUser);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "OK");
      EXPECT_EQ(util::ConnectivityState.Get(), "Login in Progress");
    } else {
      EXPECT_EQ(w.body(), htmlOut("Login Request Failed!", ""));
      // A launch that fails twice restores the state seen before the request.
      EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
    }
    ::unsetenv("CEA_BROWSER_LAUNCHER");
  }
}

TEST_F(LoginTest, DirectLoginRefusals) {
  // An empty cloud base URL leaves no login URL, refused with 400 before the state changes.
  util::CcpBaseUrl.Set("");
  common::ResponseWriter w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), htmlOut("Login Request rejected! No Login Url provided", ""));
  EXPECT_EQ(Messages().back(), "Login Request rejected. Login Url is not provided");
  EXPECT_EQ(util::ConnectivityState.Get(), "");

  util::CcpBaseUrl.Set(kBase);
  util::LogoutInProgress = true;
  w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Messages().back(), "Login Request rejected. Post logout actions are in progress");
  util::LogoutInProgress = false;

  // A session is attached: nothing changes.
  util::CeaIsLoggedIn = true;
  // A session counts as attached when either CeaIsLoggedIn or "Connected" holds; both are set
  // here.
  util::ConnectivityState.Set("Connected");
  w = Serve(DirectLogin, "", "127.0.0.1:1", kChromeUA);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), htmlOut("Already logged in.", ""));
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  util::CeaIsLoggedIn = false;
  util::ConnectivityState.Set("");

  // A page that is not http or https is never handed to a launcher.
  util::CcpBaseUrl.Set("ftp://ccp.test");
  launchError_ = "";
  w = Serve(DirectLogin, "", "127.0.0.1:1", "");
  // The launch path answers 500, as when both attempts fail.
  EXPECT_EQ(w.status(), 500);
  EXPECT_TRUE(launches_.empty());
}

// --- logout ------------------------------------------------------------------------------

TEST_F(LoginTest, LogoutRefusalsKeepLoggedOutMark) {
  struct {
    const char* what;
    bool cleanupRunning;
    const char* remote;
    const char* atHash;
    std::string body;
    std::string message;
  } cases[] = {
      {"clean-up running", true, "127.0.0.1:1", "tok", htmlOut("Logout actions are already in progress", ""),
       "Logout actions are  already in progress"},
      {"remote caller", false, "10.0.0.9:1", "tok", "Logout not permitted from: 10.0.0.9:1",
       "Received logout request from user"},
      {"no session", false, "127.0.0.1:1", "", htmlOut("No Login Session Found!", ""),
       "Received logout request from user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    util::SetAppProperty("userLoggedOut", "0");
    dplanemgmt::AutoLoginSession = true;
    util::LogoutInProgress = c.cleanupRunning;
    device::DevProfile.Update([&](device::HwSwInv& r) { r.AtHash = c.atHash; r.AccountId = "alice"; });
    common::ResponseWriter w = Serve(DirectLogout, "", c.remote);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(Messages().back(), c.message);
    // Every refusal still marks the user as logged out and turns auto-login off, yet sends no
    // sign-out.
    EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "1");
    EXPECT_FALSE(dplanemgmt::AutoLoginSession.load());
    Settle();
    EXPECT_TRUE(PostedTo("/ceasvc/cea-signout").empty());
    util::LogoutInProgress = false;
  }
}

TEST_F(LoginTest, LogoutRunsCleanupThenSignOut) {
  device::DevProfile.Update([](device::HwSwInv& r) { r.AtHash = "tok-1"; r.AccountId = "alice"; });
  util::CeaIsLoggedIn = true;
  util::ConnectivityState.Set("Connected");
  common::ResponseWriter w = Serve(DirectLogout, "", "[::1]:1");
  EXPECT_EQ(w.status(), 302);
  // The browser is sent to the cloud's logout page on the configured base URL.
  EXPECT_EQ(w.header().Get("Location"), "https://ccp.test/connect/logout");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "auth");
  Settle();
  auto out = PostedTo("/ceasvc/cea-signout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].url, "https://ccp.test/ceasvc/cea-signout");
  // The payload holds the account id and the token, in that key order.
  EXPECT_EQ(out[0].body, R"({"accountId":"alice","sesHash":"tok-1"})");
  EXPECT_EQ(out[0].sesHash, "tok-1");
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  // The worker clears the token and the logged-in flag after the sign-out.
  EXPECT_EQ(device::DevProfile.Core().AtHash, "");
  EXPECT_FALSE(util::CeaIsLoggedIn.load());

  // A second logout finds no token and is refused with 400.
  w = Serve(DirectLogout, "", "[::1]:1");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), htmlOut("No Login Session Found!", ""));
}

// Logouts that come together (a double click, a page reloaded) end the session and sign out
// once; the later ones are told that the logout is under way, however soon its worker starts.
TEST_F(LoginTest, LogoutsTogetherSignOutOnce) {
  device::DevProfile.Update([](device::HwSwInv& r) { r.AtHash = "tok-1"; r.AccountId = "alice"; });
  util::CeaIsLoggedIn = true;
  util::ConnectivityState.Set("Connected");
  common::ResponseWriter first = Serve(DirectLogout, "", "127.0.0.1:1");
  // Sent right after the first, before its worker may have started; it still gets 400.
  common::ResponseWriter second = Serve(DirectLogout, "", "127.0.0.1:1");
  EXPECT_EQ(first.status(), 302);
  EXPECT_EQ(second.status(), 400);
  Settle();
  EXPECT_EQ(PostedTo("/ceasvc/cea-signout").size(), 1u);
  // The clean-up mark is cleared once the worker ends.
  EXPECT_FALSE(util::LogoutInProgress.load());
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
}

// A page of another site can make the browser request the logout routes (a link, an image, a
// form); such requests change nothing and open nothing, while what the user or the agent
// itself starts (no mark, or "none") still ends the session.
TEST_F(LoginTest, LogoutRoutesFromAnotherSitesPageDoNothing) {
  // allowedStatus is what an unmarked request gets from each route.
  struct Route {
    const char* name;
    void (*handler)(common::ResponseWriter&, common::Request&);
    int allowedStatus;
  } routes[] = {{"/logout", DirectLogout, 302}, {"/browserLogout", DirectLogoutUsingBrowser, 200},
                {"/connect/logout", ConnectLogout, 200}};
  for (const auto& route : routes) {
    // Every route against every page mark, each from a fresh fixture with a session attached.
    for (const PageMark& mark : kPageMarks) {
      SCOPED_TRACE(std::string(route.name) + " " + mark.header + ": " + mark.value);
      SetUp();
      launches_.clear();
      util::SetAppProperty("userLoggedOut", "0");
      dplanemgmt::AutoLoginSession = true;
      device::DevProfile.Update([](device::HwSwInv& r) { r.AtHash = "tok-1"; r.AccountId = "alice"; });
      util::testing::LoopbackConnection peer;
      common::Request r;
      r.method = "GET";
      r.remoteAddr = "127.0.0.1:1";
      r.fd = peer.served();
      r.localPort = mark.port;
      if (*mark.header) r.header.Set(mark.header, mark.value);
      common::ResponseWriter w;
      route.handler(w, r);
      Settle();
      // A foreign mark changes nothing: the mark, auto-login, the token, launches and sign-outs
      // all stay as arranged.
      if (mark.foreign) {
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body(), htmlOut("Logout Request rejected! Logout not started on this device", ""));
        EXPECT_EQ(LastMessage(), "Logout Request rejected. Logout not started on this device");
        EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "0");
        EXPECT_TRUE(dplanemgmt::AutoLoginSession.load());
        EXPECT_EQ(device::DevProfile.Core().AtHash, "tok-1");
        EXPECT_TRUE(launches_.empty());
        EXPECT_TRUE(PostedTo("/ceasvc/cea-signout").empty());
      } else {
        EXPECT_EQ(w.status(), route.allowedStatus);
        // "/logout" signs out itself; the two other routes open a page instead.
        if (route.handler == DirectLogout) {
          EXPECT_EQ(PostedTo("/ceasvc/cea-signout").size(), 1u);
        } else {
          EXPECT_EQ(launches_.size(), 1u);
        }
      }
    }
  }
}

TEST_F(LoginTest, BrowserOpeningLogoutRoutes) {
  // From a remote address, these routes still open a page for this process's own user.
  common::ResponseWriter w = Serve(DirectLogoutUsingBrowser, "", "10.0.0.1:1");
  EXPECT_EQ(w.body(), "OK");
  ASSERT_EQ(launches_.size(), 1u);
  // Opens the local service's own "/logout" on port 9091 over http.
  EXPECT_EQ(launches_[0], (std::vector<std::string>{"xdg-open", "http://localhost:9091/logout"}));

  w = Serve(ConnectLogout, "", "10.0.0.1:1");
  EXPECT_EQ(w.status(), 200);
  // "/connect/logout" writes the success page first, then appends the launch result.
  EXPECT_EQ(w.body(), htmlOut("Logout Success!", "") + "OK");
  EXPECT_EQ(launches_.back(), (std::vector<std::string>{"xdg-open", "https://ccp.test/connect/logout"}));

  launchError_ = "no display";
  launches_.clear();
  testing::ResetLogoutPages();  // each route opens a page once in 5 s
  w = Serve(DirectLogoutUsingBrowser, "", "127.0.0.1:1");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), htmlOut("Logout Request Failed!", ""));
  EXPECT_EQ(launches_.size(), 1u);  // no retry

  w = Serve(ConnectLogout, "", "127.0.0.1:1");
  EXPECT_EQ(w.status(), 200);
  // The failure page follows the success page. This route's two launches bring the total to three.
  EXPECT_EQ(w.body(), htmlOut("Logout Success!", "") + htmlOut("Logout Request Failed!", ""));
  EXPECT_EQ(launches_.size(), 3u);  // one retry
}

// Every local account reaches the port: only root, the agent's user and the user at this
// machine's seat may have a logout page opened, and each route opens one at most once in 5 s,
// so that no caller can fill the screen with browser windows.
TEST_F(LoginTest, LogoutPagesOpenForTheSeatOnlyAndNotTooOften) {
  struct Route {
    const char* name;
    void (*handler)(common::ResponseWriter&, common::Request&);
  } routes[] = {{"/browserLogout", DirectLogoutUsingBrowser}, {"/connect/logout", ConnectLogout}};
  // Runs a route for a peer of the given uid and returns the status.
  auto open = [](const Route& route, uid_t uid) {
    util::testing::LoopbackConnection peer(uid);
    common::Request r;
    r.method = "GET";
    r.remoteAddr = "127.0.0.1:1";
    r.fd = peer.served();
    common::ResponseWriter w;
    route.handler(w, r);
    return w.status();
  };
  // Opened at most once in 5 s per route; the other route is not held back by it.
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    testing::ResetLogoutPages();
    launches_.clear();
    ASSERT_EQ(open(route, ::geteuid()), 200);
    g_nowMs += 4999;
    // 4999 ms after the first opening, the route answers 429 and launches nothing.
    EXPECT_EQ(open(route, ::geteuid()), 429);
    EXPECT_EQ(launches_.size(), 1u);
    // The other route keeps its own time, so it still opens.
    EXPECT_EQ(open(route.handler == ConnectLogout ? routes[0] : routes[1], ::geteuid()), 200);
    g_nowMs += 1;
    // 5000 ms after the first opening, the route opens again.
    EXPECT_EQ(open(route, ::geteuid()), 200);
    // A clock set back does not hold the route for longer.
    g_nowMs -= 60000;
    // With the clock set back 60 s, the route is not held.
    EXPECT_EQ(open(route, ::geteuid()), 200);
    // Four launches: the first opening, the other route's, the one at 5000 ms and the one after
    // the clock was set back.
    EXPECT_EQ(launches_.size(), 4u);
  }
  // Requests that arrive together open one page.
  testing::ResetLogoutPages();
  launches_.clear();
  std::atomic<int> opened{0}, tooSoon{0};
  std::vector<std::thread> callers;
  // Eight requests at once: one opens (200), and seven get 429.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { (open(routes[0], ::geteuid()) == 200 ? opened : tooSoon)++; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(tooSoon.load(), 7);
  EXPECT_EQ(launches_.size(), 1u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  // Another local account opens nothing, unless it is the user at this machine's own seat.
  util::testing::TempDir sessions;
  // Seat records are read from files in a temporary directory; the file "3" describes the caller's
  // login-manager session.
  dplanemgmt::SetSeatSessionsDir(sessions.path());
  const std::string nobody = "UID=" + std::to_string(util::testing::kNobody) + "\nSEAT=seat0\nACTIVE=1\n";
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    testing::ResetLogoutPages();
    launches_.clear();
    // A remote session of that user is refused with 403 and opens nothing.
    util::testing::WriteFile(sessions.path() + "/3", nobody + "REMOTE=1\n");
    EXPECT_EQ(open(route, util::testing::kNobody), 403);
    EXPECT_TRUE(launches_.empty());
    util::testing::WriteFile(sessions.path() + "/3", nobody + "REMOTE=0\n");
    // An active local session at the seat opens the page.
    EXPECT_EQ(open(route, util::testing::kNobody), 200);
    EXPECT_EQ(launches_.size(), 1u);
  }
  // Restores the real sessions directory for later tests.
  dplanemgmt::SetSeatSessionsDir("/run/systemd/sessions");
}

// Every local account reaches the port. The routes that start or end the session, or open a
// page in the desktop user's browser, as the local service's route table holds them, run only
// for root, the agent's user and the user at this machine's own seat, and change nothing for
// anyone else; the error page and the companion service's ping stay open to every account.
TEST_F(LoginTest, SessionRoutesOnlyForTheUserAtThisMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  // Fills the real route table, including the scale-test rows, so each handler is looked up by
  // path as the service would find it.
  Init();
  InitScaleTestRoutes();
  const std::string callback = "name=m&DATA=" + UrlEncode(Data(R"({"id":"tok-m","email":"m@x"})"));
  struct Route {
    const char* path;
    std::string query;
    const char* refusal;  // nullptr: open to every local account
  } routes[] = {
      {"/login", "", kLoginNotStartedPage},
      {"/auth/login", callback, kLoginNotStartedPage},
      {"/auth/lidp/authuser", callback, kLoginNotStartedPage},
      {"/logout", "", kLogoutNotStartedPage},
      {"/browserLogout", "", kLogoutNotStartedPage},
      {"/connect/logout", "", kLogoutNotStartedPage},
      {"/scaletest/login", "user=m", kLoginNotStartedPage},
      {"/scaletest/logout", "", kLogoutNotStartedPage},
      {"/auth/error", "e=x", nullptr},
      {"/localsvc/health-ping", "", nullptr},
  };
  // The caller's record at seat0; each caller adds its own ACTIVE and REMOTE lines.
  const std::string nobody = "UID=" + std::to_string(util::testing::kNobody) + "\nSEAT=seat0\n";
  // allowed is whether the caller passes the seat check; only an active, local session of the
  // other account passes.
  struct Caller {
    const char* what;
    uid_t uid;
    const char* seatSession;  // its login manager record; nullptr for none
    bool allowed;
  } callers[] = {
      {"root", 0, nullptr, true},
      {"another account", util::testing::kNobody, nullptr, false},
      {"its remote session", util::testing::kNobody, "ACTIVE=1\nREMOTE=1\n", false},
      {"its inactive session at the seat", util::testing::kNobody, "ACTIVE=0\nREMOTE=0\n", false},
      {"the user at the seat", util::testing::kNobody, "ACTIVE=1\nREMOTE=0\n", true},
  };
  util::testing::TempDir sessions;
  dplanemgmt::SetSeatSessionsDir(sessions.path());
  for (const auto& route : routes) {
    common::HandlerFunc h;
    for (const auto& row : common::httpHandlers())
      if (row.pattern == route.path) h = row.handler;
    ASSERT_TRUE(h) << route.path;
    for (const auto& caller : callers) {
      SCOPED_TRACE(std::string(route.path) + " from " + caller.what);
      Settle();
      // SetUp by hand for each route and caller pair, after the previous pair's workers have
      // ended.
      SetUp();
      ::unlink((sessions.path() + "/3").c_str());
      // The previous caller's record is removed first, so a caller without a record has none.
      if (caller.seatSession) util::testing::WriteFile(sessions.path() + "/3", nobody + caller.seatSession);
      // A session is attached.
      util::SetAppProperty("userLoggedOut", "0");
      // The session to be kept: the mark, auto-login and the token must all survive a refusal.
      dplanemgmt::AutoLoginSession = true;
      device::DevProfile.Update([](device::HwSwInv& rec) {
        rec.AtHash = "tok";
        rec.AccountId = "alice";
      });
      util::testing::LoopbackConnection peer(caller.uid);
      common::Request r;
      r.method = "GET";
      r.path = route.path;
      r.rawQuery = route.query;
      r.remoteAddr = "127.0.0.1:1";
      r.fd = peer.served();
      r.header.Set("User-Agent", kChromeUA);
      common::ResponseWriter w;
      h(w, r);
      Settle();
      // Open routes and allowed callers only have to avoid 403; what they do is tested elsewhere.
      if (!route.refusal || caller.allowed) {
        EXPECT_NE(w.status(), 403);
        continue;
      }
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(w.body(), htmlOut(route.refusal, ""));
      // A refused seat check adds no message, and changes no state, page or post.
      EXPECT_TRUE(Messages().empty());
      EXPECT_EQ(util::GetAppProperty("userLoggedOut"), "0");
      EXPECT_TRUE(dplanemgmt::AutoLoginSession.load());
      EXPECT_EQ(util::ConnectivityState.Get(), "");
      EXPECT_EQ(device::DevProfile.Core().AtHash, "tok");
      EXPECT_EQ(device::CeaTokenExpTime.load(), 88);
      std::lock_guard<std::mutex> lk(mu_);
      EXPECT_TRUE(launches_.empty());
      EXPECT_TRUE(posted_.empty());
    }
  }
  dplanemgmt::SetSeatSessionsDir("/run/systemd/sessions");
}

// --- the other local routes --------------------------------------------------------------

TEST_F(LoginTest, AuthErrorPage) {
  common::ResponseWriter w = Serve(AuthError, "e=x", "127.0.0.1:1", "UA-1");
  EXPECT_EQ(w.body(), htmlOut("Bad Request!", ""));
  // The local response headers give the page a UTF-8 content type.
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=UTF-8");

  // With a session attached, the answer becomes "Unauthorized Request".
  util::CeaIsLoggedIn = true;
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  // The two values of e from a remote address; both appear in the logged map.
  w = Serve(AuthError, "e=access%20denied&e=2", "10.0.0.1:1", "UA-1");
  util::log::InstallSink(nullptr);
  EXPECT_EQ(w.body(), "Unauthorized Request");
  // The query is logged decoded, as a map of its values.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Redirected to Error page map[e:[access denied 2]]") != std::string::npos;
  }));

  // The page reaches the client before the handler returns.
  std::string sent;
  // A writer whose callback receives each chunk as it is sent; the page must reach it before
  // AuthError returns.
  common::ResponseWriter flushed([&](const common::ResponseWriter&, std::string_view chunk, bool, bool) {
    sent += chunk;
    return true;
  });
  common::Request r;
  r.remoteAddr = "127.0.0.1:1";
  r.header.Set("User-Agent", "UA-1");
  AuthError(flushed, r);
  EXPECT_EQ(sent, htmlOut("Unauthoreized Request", ""));
  // The request's User-Agent is copied into the response headers.
  EXPECT_EQ(flushed.header().Get("User-Agent"), "UA-1");
}

TEST_F(LoginTest, HealthPingGaps) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  util::log::InstallSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(linesMu);
    lines.emplace_back(l);
  });
  auto warned = [&] {
    std::lock_guard<std::mutex> lk(linesMu);
    for (const auto& l : lines)
      if (l.find("Resumed pings from Windows Service after") != std::string::npos) return l;
    return std::string();
  };
  // A remote ping gets 401 and records no time.
  EXPECT_EQ(Serve(LocalSvcHealthPing, "", "10.0.0.1:1").status(), 401);
  EXPECT_EQ(LastPingFromWinSvc.load(), 0);

  common::ResponseWriter w = Serve(LocalSvcHealthPing, "", "127.0.0.1:1");
  EXPECT_EQ(w.body(), "SUCCESS");
  // The fake clock in seconds: 1700000000000 ms / 1000.
  EXPECT_EQ(LastPingFromWinSvc.load(), 1700000000);
  // A gap of 200 s logs no warning.
  g_nowMs += 200000;
  Serve(LocalSvcHealthPing, "", "127.0.0.1:1");
  EXPECT_EQ(warned(), "");
  // A gap of 301 s logs the warning with the gap in whole seconds.
  g_nowMs += 301000;
  Serve(LocalSvcHealthPing, "", "127.0.0.1:1");
  EXPECT_NE(warned().find("after 301 seconds"), std::string::npos);
  util::log::InstallSink(nullptr);
}

TEST_F(LoginTest, ScaleTestRoutes) {
  common::ResponseWriter w = Serve(ScaleTestLogout, "", "127.0.0.1:1");
  // A logout with no session attached.
  EXPECT_EQ(w.body(), htmlOut("No Login Exists", ""));

  w = Serve(ScaleTestLogin, "", "127.0.0.1:1");
  // Without a user parameter, the answer is plain text.
  EXPECT_EQ(w.body(), "Missing User parameter\n");

  w = Serve(ScaleTestLogin, "user=u1", "127.0.0.1:1");
  EXPECT_EQ(w.body(), successPage("", ""));
  // The expiry is 14400 s after the fake clock's 1700000000 s.
  EXPECT_EQ(device::CeaTokenExpTime.load(), 1700014400);
  // MD5 of "a4.83.e7.12.34.56" "u1" "1700014400", from md5sum.
  EXPECT_EQ(device::CeaAuthSessionHash.Get(), "03e4bccc5af83a823e76d1ce6f80d6bb");
  // The profile takes the user as account id and the hash as both token and session id.
  device::HwSwInv rec = device::DevProfile.Core();
  EXPECT_EQ(rec.AccountId, "u1");
  EXPECT_EQ(rec.AtHash, "03e4bccc5af83a823e76d1ce6f80d6bb");
  EXPECT_EQ(rec.SessionId, rec.AtHash);
  // The scale-test login leaves SessionExpiryEpoc at its sentinel.
  EXPECT_EQ(util::SessionExpiryEpoc.load(), 77);
  Settle();
  EXPECT_EQ(PostedTo("/ceasvc/register").size(), 1u);

  w = Serve(ScaleTestLogout, "", "127.0.0.1:1");
  EXPECT_EQ(w.body(), htmlOut("Logout Success!", ""));
  // The logout sets the token expiry to the clock plus 5 s.
  EXPECT_EQ(device::CeaTokenExpTime.load(), 1700000005);
  Settle();
  // The scale-test logout posts a device event instead of a sign-out.
  EXPECT_EQ(PostedTo("/ceasvc/device-event").size(), 1u);
  EXPECT_TRUE(PostedTo("/ceasvc/cea-signout").empty());
  EXPECT_EQ(device::DevProfile.Core().AtHash, "");
}

}  // namespace
}  // namespace login
