/*
 * Tests the logout clean-up, the restart-login decision and the self-calls to the local routes
 * against the SessionTest fixture, whose fake cloud records each hook call and request in order.
 * Hooks are swapped per test to block or throw inside the clean-up, and the fake clock, uptime and
 * app properties drive the restart cases.
 */
#include "common/device/logout.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include "common/device/session_testutil.h"

namespace device {
namespace {

using testing::FakeReq;
using testing::Reply;
using testing::SessionTest;

class LogoutTest : public SessionTest {};

// A clean-up with no session ever started runs every step.
TEST_F(LogoutTest, CleanUpWithoutSession) {
  EXPECT_EQ(CleanUpAfterLogout(), "");
  EXPECT_EQ(dplane::CeaInfo.State(), dplane::kStateLoggedOut);
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  EXPECT_FALSE(util::LogoutInProgress);
  // The exact list also proves the order the clean-up keeps: traffic redirect off, dataplane
  // clean-up, then the TUN removal, and no other hook call.
  EXPECT_EQ(cloud_.Calls(), (std::vector<std::string>{"RedirectSaaSTraffic 0 0", "CleanupDplaneAll", "DeleteTunTap"}));
  for (const char* m : {"Initiating post logout actions", "Stopped heartbeats to cCP", "Closed all tunnels",
                        "Post logout actions completed"})
    EXPECT_TRUE(HasMessage(m)) << m;
  EXPECT_EQ(Cntr(dplanemgmt::MgmtCEAIsLoggedOut), 1u);
}

// Two clean-ups at once: one runs, the other is refused at once, and the in-progress
// flag falls only when the running one ends.
TEST_F(LogoutTest, SingleFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  SessionHooks h = cloud_.Hooks();
  // Blocking inside the clean-up keeps the first call holding the semaphore; `entered` tells the
  // test the call is inside before it tries a second one.
  h.CleanupDplaneAll = [&] {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return true;
  };
  SetSessionHooks(h);
  std::string first;
  std::thread t([&] { first = CleanUpAfterLogout(); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered; });
  }
  // The second call finds the semaphore taken and returns at once; it has set the in-progress flag
  // too, but the flag was already up and only the running call lowers it.
  EXPECT_EQ(CleanUpAfterLogout(), "busy");
  EXPECT_TRUE(util::LogoutInProgress);
  // The running call updated the login state before it reached the blocked dataplane step.
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout in progress");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(first, "");
  EXPECT_FALSE(util::LogoutInProgress);
  EXPECT_EQ(Cntr(dplanemgmt::MgmtCEAIsLoggedOut), 1u);
  // The finished call released the semaphore, so a new clean-up runs in full.
  EXPECT_EQ(CleanUpAfterLogout(), "");  // free again
}

// A fault inside the clean-up still ends the session and frees the semaphore.
TEST_F(LogoutTest, FaultStillEndsTheSession) {
  SessionHooks h = cloud_.Hooks();
  // The guard catches the throw; the fallback then runs only the session-management update, which
  // this test expects to clear the login flag and set the state to "Logout".
  h.CleanupDplaneAll = []() -> bool { throw std::runtime_error("boom"); };
  SetSessionHooks(h);
  util::CeaIsLoggedIn = true;
  EXPECT_EQ(CleanUpAfterLogout(), "");
  EXPECT_FALSE(util::CeaIsLoggedIn);
  EXPECT_FALSE(util::LogoutInProgress);
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 0u);  // steps after the fault are skipped
  // Restores the fake cloud's hooks so the last clean-up runs without the throwing step.
  ResetSessionHooks();
  SetSessionHooks(cloud_.Hooks());
  EXPECT_EQ(CleanUpAfterLogout(), "");
}

// Accepted forms: 0x, 0o, 0b and leading-zero octal prefixes, a sign, and single underscores
// between digits. Rejected: empty input, a leading space, 9 in octal, a bare prefix, a doubled
// underscore and a value beyond int64.
TEST(SignalTimeTest, IntegerWithBasePrefix) {
  struct Case {
    const char* in;
    bool ok;
    int64_t v;
  } cases[] = {
      {"1700000000", true, 1700000000}, {"0x10", true, 16}, {"0o17", true, 15}, {"017", true, 15},
      {"0b101", true, 5},               {"-5", true, -5},   {"+7", true, 7},    {"1_000", true, 1000},
      {"0", true, 0},                   {"", false, 0},     {"abc", false, 0},  {"09", false, 0},
      {"0x", false, 0},                 {"1__0", false, 0}, {" 5", false, 0},   {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Preset to -1 so a success case that never wrote the value would fail.
    int64_t v = -1;
    EXPECT_EQ(detail::ParseSignalTime(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

// The restart decision as one table.
TEST_F(LogoutTest, RestartDecisionTable) {
  // Ages count from the fake clock: 600 s ago gives age 600, not over the window, so login; 601 s
  // gives logout. INT64_MIN gives an age past any 64-bit value, held by the wide type, so logout;
  // INT64_MAX gives a negative age, so login; "0x10" is 16, far past, so logout.
  const int64_t now = testing::FakeNowMs() / 1000;
  struct Case {
    const char* name;
    const char* userLoggedOut;  // nullptr: absent
    int64_t uptime;
    std::string signalTime;  // "": absent
    const char* want;        // "login", "logout" or "nothing"
  } cases[] = {
      {"user logged out", "1", 100, std::to_string(now - 10), "nothing"},
      {"long up", "0", 700, std::to_string(now - 10), "nothing"},
      {"up exactly 600 s", nullptr, 600, "", "nothing"},
      {"first start", nullptr, 120, "", "login"},
      {"uptime unknown", "0", 0, std::to_string(now - 10), "login"},
      {"stopped 600 s ago", "0", 300, std::to_string(now - 600), "login"},
      {"stopped in the future", "0", 300, std::to_string(now + 50), "login"},
      {"not a number", "0", 300, "soon", "login"},
      {"stopped 601 s ago", "0", 300, std::to_string(now - 601), "logout"},
      {"hex far past", "0", 300, "0x10", "logout"},
      {"smallest integer", "0", 300, "-9223372036854775808", "logout"},
      {"largest integer", "0", 300, "9223372036854775807", "login"},
  };
  // Every local route answers 200, so each self-call completes.
  cloud_.OnStatic("localhost:9091", 200, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both properties are cleared per case so one case's values do not reach the next.
    util::RemoveAppProperty("userLoggedOut", "signalHdlrTime");
    if (c.userLoggedOut) util::SetAppProperty("userLoggedOut", c.userLoggedOut);
    if (!c.signalTime.empty()) util::SetAppProperty("signalHdlrTime", c.signalTime);
    os_.SetUptime(c.uptime);
    // Both the login and the logout branch set this flag; only the "nothing" paths leave it false.
    dplanemgmt::AutoLoginSession = false;
    // The fake cloud keeps requests across cases, so counts are compared as differences.
    const size_t login0 = cloud_.Count("/login"), logout0 = cloud_.Count("/connect/logout");
    CheckAutoLoginPostReboot();
    const std::string want = c.want;
    EXPECT_EQ(cloud_.Count("/login") - login0, want == "login" ? 1u : 0u);
    EXPECT_EQ(cloud_.Count("/connect/logout") - logout0, want == "logout" ? 1u : 0u);
    EXPECT_EQ(dplanemgmt::AutoLoginSession.load(), want != "nothing");
    const bool removed = util::GetAppProperty("signalHdlrTime").empty();
    // The stored stop time is removed on both acting branches and survives only a "nothing" case
    // that set it.
    EXPECT_EQ(removed, want != "nothing" || c.signalTime.empty());
  }
  auto login = cloud_.Requests("/login");
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login.back().url, "http://localhost:9091/login");
  // The auto-login clears the record's hash before the call, so the call carries "" and a null
  // JSON body.
  EXPECT_EQ(login.back().ses, "");  // the record's hash is cleared first
  EXPECT_EQ(login.back().body, "null");
  EXPECT_EQ(DevProfile.Core().AtHash, "");
}

// The forced logouts carry the record's current hash: the fixture's "at-hash" first, and "" once
// it is cleared.
TEST_F(LogoutTest, ForcedLogoutsCarryTheRecordHash) {
  cloud_.OnStatic("localhost:9091", 200, "");
  TriggerConnectLogout();
  TriggerDirectLogout();
  DevProfile.Update([](HwSwInv& r) { r.AtHash.clear(); });
  TriggerDirectLogout();
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].url, "http://localhost:9091/connect/logout");
  EXPECT_EQ(reqs[0].ses, "at-hash");
  EXPECT_EQ(reqs[1].url, "http://localhost:9091/browserLogout");
  EXPECT_EQ(reqs[2].ses, "");
}

// What the agent's own routes answer the self-calls goes to the log masked and cut: a page
// of any length, echoing the hash the call carried.
TEST_F(LogoutTest, SelfCallRepliesAreLoggedMaskedAndCut) {
  // A 1 MiB page that echoes the hash; the log must hold neither the hash nor more than 16 KiB.
  const std::string echo = R"({"atHash":"at-hash","page":")" + std::string(1 << 20, 'p') + R"("})";
  cloud_.OnStatic("localhost:9091", 200, echo);
  auto capture = std::make_unique<testing::LogCapture>();
  TriggerConnectLogout();
  const std::string logged = capture->Text();
  capture.reset();
  EXPECT_NE(logged.find("(Response to connect logout)"), std::string::npos);
  EXPECT_EQ(logged.find("at-hash"), std::string::npos);
  EXPECT_LT(logged.size(), 16u * 1024);
}

}  // namespace
}  // namespace device
