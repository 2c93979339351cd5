#include "common/device/heartbeat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "common/device/session_testutil.h"
#include "util/globals.h"
#include "util/log.h"

namespace device {
namespace {

using testing::FakeReq;
using testing::NoReply;
using testing::Reply;
using testing::SessionTest;

TEST(HeartbeatReplyTest, BodiesTakenApart) {
  struct Case {
    std::string body;
    std::string seq;
    bool hasSeq;
    std::string config;
    bool exitRetry;
    bool hasConfig;
  } cases[] = {
      {"seqNum=7>|<[]", "7", true, "[]", false, false},
      {R"([{"msgType":4}])", "0", false, R"([{"msgType":4}])", false, true},
      {"seqNum=8 >|<EXIT_RETRY", "8", true, "EXIT_RETRY", true, false},
      {"seqNum=9>|<[1,2]>|<[3]", "9", true, "[1,2]", false, true},
      {"seqNum= 12=x>|<ab", "12", true, "ab", false, false},
      {"other=5>|<[1,2,3]", "0", false, "[1,2,3]", false, true},
      {"", "0", false, "", false, false},
      {"seqNum=3>|<EXIT_RETRY ", "3", true, "EXIT_RETRY ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HeartbeatReply r = ParseHeartbeatReply(c.body);
    EXPECT_EQ(r.SeqNum, c.seq);
    EXPECT_EQ(r.HasSeqNum, c.hasSeq);
    EXPECT_EQ(r.Config, c.config);
    EXPECT_EQ(r.ExitRetry(), c.exitRetry);
    EXPECT_EQ(r.HasConfig(), c.hasConfig);
  }
}

TEST(HealthpingRingTest, StatisticsAndSlots) {
  HealthpingRing ring;
  ring.Add(100, 1, 30);
  ring.Add(101, 2, 10);
  ring.Add(102, 3, 25);
  HealthpingStats st = ring.Stats();
  EXPECT_EQ(st.Min, 10);
  EXPECT_EQ(st.Max, 30);
  EXPECT_EQ(st.Sum, 65);
  EXPECT_EQ(st.Cntr, 3);
  EXPECT_EQ(st.Avg, 21);  // integer division
  // Samples 500 and 1000 share slot 0; the list is in slot order, not time order.
  ring.Add(200, 500, 5);
  ring.Add(300, 1000, 7);
  ring.Add(301, 999, 8);
  EXPECT_EQ(ring.Slot(0), (HealthPingInfo{300, 1000, 7}));
  std::vector<HealthPingInfo> used = ring.Used();
  ASSERT_EQ(used.size(), 5u);
  EXPECT_EQ(used.front().SeqNum, 1000);
  EXPECT_EQ(used.back().SeqNum, 999);
  ring.Clear();
  EXPECT_TRUE(ring.Used().empty());
  EXPECT_EQ(ring.Stats().Cntr, 0);
  // After a clear the first sample sets min, max and average again.
  ring.Add(400, 4, 50);
  EXPECT_EQ(ring.Stats().Min, 50);
}

TEST_F(SessionTest, TokenExpiryWindows) {
  const int64_t now = testing::FakeNowMs() / 1000;
  struct Case {
    int64_t exp;
    TokenTimeLeft want;
  } cases[] = {
      {now + 601, {true, false, 601}}, {now + 600, {true, true, 600}}, {now + 1, {true, true, 1}},
      {now, {false, true, 0}},         {0, {false, true, 0}},
      {INT64_MIN, {false, true, 0}},   {INT64_MAX, {true, false, INT64_MAX - now}},
  };
  for (const auto& c : cases) {
    CeaTokenExpTime = c.exp;
    TokenTimeLeft got = GetTimeLeftToRenew();
    EXPECT_EQ(got.tokenActive, c.want.tokenActive) << c.exp - now;
    EXPECT_EQ(got.reqRenew, c.want.reqRenew) << c.exp - now;
    EXPECT_EQ(got.remainingTime, c.want.remainingTime) << c.exp - now;
  }
}

class HeartbeatTest : public SessionTest {
 protected:
  // One heartbeat through a scheduler that has no thread.
  void Beat(const std::string& url = "") {
    auto hp = std::make_shared<HealthPing>(1, url.empty() ? HeartbeatUrlTemplate(testing::kBase, "70000") : url);
    hp->SendHealthPing(hp->Url(), 1);
  }
};

TEST_F(HeartbeatTest, RequestCarriesSequenceNumberAndToken) {
  cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
  const int64_t seq0 = HeartbeatSeqNum.load();
  detail::SetHeartbeatFlag(true);
  Beat();
  auto reqs = cloud_.Requests("/ceasvc/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string n = std::to_string(seq0 + 1);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, std::string(testing::kBase) + "/ceasvc/heartbeat?nodeId=70000&seqNum=" + n);
  EXPECT_EQ(reqs[0].body, R"({"seqNum":")" + n + R"("})");
  EXPECT_EQ(reqs[0].ses, "tok-secret-123");
}

// A heartbeat in flight does not count as alive: after failures the flag stays false until
// the cloud answers one.
TEST_F(HeartbeatTest, AliveOnlyOnceAnswered) {
  std::vector<bool> during;
  for (bool answer : {false, false, true}) {
    cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) {
      during.push_back(dplanemgmt::LoginInfoRest.Get().HeartBeat);
      return answer ? Reply(200, "") : NoReply();
    });
    detail::SetHeartbeatFlag(true);
    Beat();
    EXPECT_EQ(dplanemgmt::LoginInfoRest.Get().HeartBeat, answer);
  }
  EXPECT_EQ(during, (std::vector<bool>{false, false, false}));
}

// What one reply does to the counters, the alive flag, the messages and the configuration.
TEST_F(HeartbeatTest, ReplyHandlingTable) {
  struct Case {
    const char* name;
    std::function<util::HttpResult(int64_t seq)> reply;
    std::vector<int> bumped;  // counters raised by one; every other stays 0
    bool alive;
    const char* message;  // "" for none expected
    const char* config;   // handed to the configuration handler, "" for none
  } cases[] = {
      {"empty array",
       [](int64_t s) { return Reply(200, "seqNum=" + std::to_string(s) + ">|<[]"); },
       {20, 23},
       true,
       "",
       ""},
      {"config",
       [](int64_t s) { return Reply(200, "seqNum=" + std::to_string(s) + ">|<[1,2]>|<[3]"); },
       {20, 23, 24},
       true,
       "Received configurations from cCP for SeqNum=",
       "[1,2]"},
      {"exit retry",
       [](int64_t s) { return Reply(200, "seqNum=" + std::to_string(s) + " >|<EXIT_RETRY"); },
       {20, 23, 22},
       true,
       "cCP services are partially unavailable",
       ""},
      {"server error", [](int64_t) { return Reply(500, "oops"); }, {20, 22}, false, "", ""},
      {"no reply", [](int64_t) { return NoReply(); }, {}, false, "", ""},
      {"garbage", [](int64_t) { return Reply(200, "\x01\xff garbage"); }, {20, 23, 24}, true, "", "\x01\xff garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dplanemgmt::ClearCounters();
    util::ClearMessages();
    const int64_t next = HeartbeatSeqNum.load() + 1;
    cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) { return c.reply(next); });
    const size_t configs0 = cloud_.Configs().size();
    detail::SetHeartbeatFlag(true);
    Beat();
    for (int i = 0; i < dplanemgmt::kNumMgmtCounters; ++i) {
      bool want = std::find(c.bumped.begin(), c.bumped.end(), i) != c.bumped.end();
      EXPECT_EQ(Cntr(i), want ? 1u : 0u) << "counter " << i;
    }
    EXPECT_EQ(dplanemgmt::LoginInfoRest.Get().HeartBeat, c.alive);
    if (*c.message) {
      EXPECT_TRUE(HasMessage(c.message));
    }
    auto configs = cloud_.Configs();
    if (*c.config) {
      ASSERT_EQ(configs.size(), configs0 + 1);
      EXPECT_EQ(configs.back(), std::to_string(next) + ":" + c.config);
    } else {
      EXPECT_EQ(configs.size(), configs0);
    }
  }
}

// Configuration carries tunnel keys: even at debug level the log shows them masked.
TEST_F(HeartbeatTest, ConfigurationKeysNeverReachTheLog) {
  std::string logged;
  auto capture = std::make_unique<testing::LogCapture>();
  const auto level = util::log::GetLevel();
  util::log::SetLevel(util::LogLevel::Debug);
  const int64_t next = HeartbeatSeqNum.load() + 1;
  const std::string config =
      R"([{"tunnel":{"key":{"encrKey":"00112233445566778899aabbccddeeff","hashKey":"feedfacecafebeef"}}}])";
  cloud_.On("/ceasvc/heartbeat",
            [&](const FakeReq&) { return Reply(200, "seqNum=" + std::to_string(next) + ">|<" + config); });
  detail::SetHeartbeatFlag(true);
  Beat();
  util::log::SetLevel(level);
  logged = capture->Text();
  capture.reset();
  EXPECT_NE(logged.find("SeqNum=" + std::to_string(next) + ", configuration"), std::string::npos);
  EXPECT_EQ(logged.find("00112233445566778899aabbccddeeff"), std::string::npos);
  EXPECT_EQ(logged.find("feedfacecafebeef"), std::string::npos);
}

// A failing cloud's reply body is logged through the same masking as every other cloud body,
// and cut: it may echo the session token and keys, or run to megabytes.
TEST_F(HeartbeatTest, FailedReplyBodiesAreLoggedMaskedAndCut) {
  const std::string secrets[] = {"tok-secret-123", "00112233445566778899aabbccddeeff"};
  const std::string echo = R"({"sesHash":")" + secrets[0] + R"(","key":{"encrKey":")" + secrets[1] +
                           R"("},"trace":")" + std::string(1 << 20, 'x') + R"("})";
  for (int status : {500, 503, 400}) {
    SCOPED_TRACE(status);
    auto capture = std::make_unique<testing::LogCapture>();
    cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) { return Reply(status, echo); });
    detail::SetHeartbeatFlag(true);
    Beat();
    const std::string logged = capture->Text();
    capture.reset();
    EXPECT_NE(logged.find(R"(body={\"sesHash\":\"****\",\"key\":{\"encrKey\":\"****\"})"), std::string::npos)
        << logged.substr(0, 2000);
    for (const auto& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos);
    for (size_t pos = 0, nl; (nl = logged.find('\n', pos)) != std::string::npos; pos = nl + 1)
      EXPECT_LT(nl - pos, 9u * 1024) << logged.substr(pos, 200);
  }
}

// A failing cloud may name the session token anywhere in a reply: in a page of any status, in
// any letter case, in the sequence number it echoes. No line and no message shows it.
TEST_F(HeartbeatTest, TokenNamedInAnyReplyIsNeverShown) {
  const std::string token = "tok-secret-123";  // the fixture's session
  const struct {
    int status;
    std::string body;
  } replies[] = {
      {502, "session tok-secret-123 rejected"},
      {503, "<html><body>upstream saw SESHASH: TOK-SECRET-123</body></html>"},
      {500, "Internal Server Error\ntok-secret-123\n"},
      {400, "bad request: tok-secret-123"},
      {404, "no session tok-secret-123"},
      {429, "slow down, tok-secret-123"},
      {413, "too large for tok-secret-123"},
      {200, "seqNum=tok-secret-123>|<[]"},
      {401, "seqNum=tok-secret-123>|<"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.status);
    util::ClearMessages();
    cloud_.OnStatic("/ceasvc/heartbeat", r.status, r.body);
    auto capture = std::make_unique<testing::LogCapture>();
    detail::SetHeartbeatFlag(true);
    util::CeaIsLoggedIn = true;
    Beat();
    std::string shown = capture->Text();
    capture.reset();
    for (const auto& m : util::GetAllMessages()) shown += m + "\n";
    EXPECT_NE(shown.find("****"), std::string::npos) << shown;
    for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(shown.find(token), std::string::npos) << shown;
  }
}

// A failing cloud is logged at every heartbeat: its status line's reason text (up to the
// client's 100 KB header line) stays short there, or each failure wrote two 16 KiB lines.
TEST_F(HeartbeatTest, FailedReplyStatusTextIsCut) {
  cloud_.On("/ceasvc/heartbeat", [](const FakeReq&) {
    util::HttpResult r = Reply(503, "");
    r.resp.Status = "503 " + std::string(90000, 'r');
    return r;
  });
  auto capture = std::make_unique<testing::LogCapture>();
  detail::SetHeartbeatFlag(true);
  Beat();
  const std::string logged = capture->Text();
  capture.reset();
  EXPECT_NE(logged.find("Res=503 rrr"), std::string::npos);
  EXPECT_NE(logged.find("Got 503 rrr"), std::string::npos);
  for (size_t pos = 0, nl; (nl = logged.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_LT(nl - pos, 1024u) << logged.substr(pos, 200);
}

TEST_F(HeartbeatTest, RoundTripMeasuredAgainstInjectedDelay) {
  int64_t delays[] = {1500, 20, 1000};
  int i = 0;
  cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) {
    testing::g_fakeNowMs += delays[i++];
    return Reply(200, "");
  });
  detail::SetHeartbeatFlag(true);
  const int64_t sent = testing::FakeNowMs() / 1000;
  for (int k = 0; k < 3; ++k) Beat();
  HealthpingStats st = GetHealthpingStats();
  EXPECT_EQ(st.Cntr, 3);
  EXPECT_EQ(st.Min, 20);
  EXPECT_EQ(st.Max, 1500);
  EXPECT_EQ(st.Avg, 840);
  auto rec = HealthpingRecordFetch();
  ASSERT_EQ(rec.size(), 3u);
  bool found = false;
  for (const auto& r : rec)
    if (r.RttMsec == 1500) found = r.Timestamp == sent;
  EXPECT_TRUE(found);
}

TEST_F(HeartbeatTest, GapAbove575SecondsLogsOutInsteadOfSending) {
  cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
  cloud_.OnStatic("/browserLogout", 200, "");
  const int64_t now = testing::FakeNowMs() / 1000;
  detail::SetHeartbeatFlag(true);

  SetLastSuspendedStateChk(now - 575);
  Beat();
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
  EXPECT_EQ(LastSuspendedStateChk(), now);  // the attempt's end is remembered

  SetLastSuspendedStateChk(now - 576);
  Beat();
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
  ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
  auto logout = cloud_.Requests("/browserLogout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].url, "http://localhost:9091/browserLogout");
  EXPECT_EQ(logout[0].ses, "at-hash");
  EXPECT_EQ(logout[0].body, "null");
  EXPECT_TRUE(HasMessage("Heartbeat inactive duration exceeded"));
}

TEST_F(HeartbeatTest, ExpiredTokenIsReportedAndHeartbeatStillSent) {
  cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
  CeaTokenExpTime = 0;
  detail::SetHeartbeatFlag(true);
  Beat();
  EXPECT_TRUE(HasMessage("Login session has expired"));
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
}

TEST_F(HeartbeatTest, RepliesIgnoredWhileStopIsInEffect) {
  cloud_.OnStatic("/ceasvc/heartbeat", 401, "");
  detail::SetHeartbeatFlag(true);
  util::LogoutInProgress = true;
  Beat();
  util::LogoutInProgress = false;
  EXPECT_EQ(Cntr(dplanemgmt::MgmtHealthPingRespUnauthorized), 0u);
  EXPECT_EQ(Cntr(dplanemgmt::mgmtHealthPingSent), 0u);
  EXPECT_FALSE(dplanemgmt::LoginInfoRest.Get().HeartBeat);
  // With the flag off nothing is sent at all.
  detail::SetHeartbeatFlag(false);
  Beat();
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
}

TEST_F(HeartbeatTest, UnauthorizedRunsTheLogoutCleanUp) {
  cloud_.OnStatic("/ceasvc/heartbeat", 401, "seqNum=4>|<");
  detail::SetHeartbeatFlag(true);
  util::CeaIsLoggedIn = true;
  Beat();
  EXPECT_EQ(Cntr(dplanemgmt::mgmtHealthPingSent), 1u);
  EXPECT_EQ(Cntr(dplanemgmt::MgmtHealthPingRespUnauthorized), 1u);
  EXPECT_FALSE(HeartbeatFlag());
  EXPECT_TRUE(HasMessage("Unauthorized resp from cCP for heartbeat SeqNum=4"));
  EXPECT_TRUE(HasMessage("Login session terminted in auth-service"));
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  EXPECT_EQ(dplane::CeaInfo.State(), dplane::kStateLoggedOut);
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  EXPECT_FALSE(util::CeaIsLoggedIn);
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 1u);
  EXPECT_EQ(cloud_.CallCount("CleanupDplaneAll"), 1u);
  EXPECT_EQ(cloud_.CallCount("RedirectSaaSTraffic 0 0"), 1u);
  EXPECT_EQ(cloud_.Count("/cea-signout"), 0u);  // no sign-out on a 401
}

// The sequence number a reply echoes is the cloud's text. In the message list it stays one
// short line, so it neither forges messages nor, by its length, hides the ones after it;
// in the log it takes no kilobytes at every heartbeat.
TEST_F(HeartbeatTest, EchoedSequenceTextStaysOneShortLine) {
  const std::string texts[] = {"4\n2020-01-01 00:00:00|Device attach successful", "4" + std::string(100000, '9')};
  for (const std::string& seq : texts) {
    SCOPED_TRACE(seq.substr(0, 40));
    util::ClearMessages();
    auto capture = std::make_unique<testing::LogCapture>();
    cloud_.OnStatic("/ceasvc/heartbeat", 200, "seqNum=" + seq + ">|<");
    detail::SetHeartbeatFlag(true);
    Beat();
    const std::string logged = capture->Text();
    capture.reset();
    EXPECT_NE(logged.find("not-equal to ResponseSeqNum 4"), std::string::npos);
    for (size_t pos = 0, nl; (nl = logged.find('\n', pos)) != std::string::npos; pos = nl + 1)
      EXPECT_LT(nl - pos, 1024u) << logged.substr(pos, 200);

    cloud_.OnStatic("/ceasvc/heartbeat", 401, "seqNum=" + seq + ">|<");
    util::CeaIsLoggedIn = true;
    Beat();
    const std::vector<std::string> messages = util::GetAllMessages();
    EXPECT_TRUE(HasMessage("Unauthorized resp from cCP for heartbeat SeqNum=4"));
    EXPECT_TRUE(HasMessage("Login session terminted in auth-service"));
    for (const auto& m : messages) {
      EXPECT_EQ(m.rfind("2020-01-01", 0), std::string::npos) << m;
      EXPECT_LT(m.size(), 1024u);
    }
  }
}

// The scheduler: first heartbeat on the caller, then one per period, none after the stop.
TEST_F(HeartbeatTest, SchedulerTicksAndStops) {
  Timing t = GetTiming();
  t.HeartbeatInterval = std::chrono::milliseconds(5);
  SetTiming(t);
  cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
  const int64_t seq0 = HeartbeatSeqNum.load();
  auto hp = StartHealthPing();
  ASSERT_TRUE(hp);
  EXPECT_EQ(HbTracker(), hp);
  // The first one was sent before the call returned. Ticks may follow at once (the first took
  // longer than the period on a busy machine), so only the first request is known here.
  auto first = cloud_.Requests("/ceasvc/heartbeat");
  ASSERT_GE(first.size(), 1u);
  EXPECT_NE(first[0].url.find("seqNum=" + std::to_string(seq0 + 1)), std::string::npos) << first[0].url;
  ASSERT_TRUE(Eventually([&] { return cloud_.Count("/ceasvc/heartbeat") >= 5; }));
  StopHealthPing();
  EXPECT_FALSE(hp->Active());
  ASSERT_TRUE(WaitHeartbeatsIdle(util::testing::kWaitLimit));
  ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
  const size_t after = cloud_.Count("/ceasvc/heartbeat");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), after);
  EXPECT_TRUE(HealthpingRecordFetch().empty());
  EXPECT_EQ(GetHealthpingStats().Cntr, 0);
  EXPECT_FALSE(dplanemgmt::LoginInfoRest.Get().HeartBeat);
  // A new scheduler carries on with the sequence numbers.
  const int64_t seq1 = HeartbeatSeqNum.load();
  auto hp2 = StartHealthPing();
  ASSERT_TRUE(hp2);
  auto reqs = cloud_.Requests("/ceasvc/heartbeat");
  ASSERT_GT(reqs.size(), after);
  EXPECT_NE(reqs[after].url.find("seqNum=" + std::to_string(seq1 + 1)), std::string::npos) << reqs[after].url;
  // A scheduler replaced while it runs is stopped, never left ticking out of reach.
  auto hp3 = StartHealthPing();
  EXPECT_FALSE(hp2->Active());
  EXPECT_TRUE(hp3->Active());
  StopHealthPing();
}

// The ticker runs from the scheduler's creation: a first heartbeat that outlasts the period is
// followed at once by one more (not one period after it ended), then the ticker's phase holds.
TEST_F(HeartbeatTest, TickerRunsFromCreationNotFromTheFirstHeartbeat) {
  using Clock = std::chrono::steady_clock;
  // Two seconds: the check below leaves most of it for the machine to start the next one.
  const auto period = std::chrono::milliseconds(2000);
  Timing t = GetTiming();
  t.HeartbeatInterval = period;
  SetTiming(t);
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  Clock::time_point firstEnd;
  cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      starts.push_back(Clock::now());
      n = starts.size();
    }
    if (n == 1) {
      std::this_thread::sleep_for(period + std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> l(mu);
      firstEnd = Clock::now();
    }
    return Reply(200, "");
  });
  auto hp = StartHealthPing();
  ASSERT_TRUE(hp);
  ASSERT_TRUE(Eventually([&] { return cloud_.Count("/ceasvc/heartbeat") >= 2; }));
  StopHealthPing();
  ASSERT_TRUE(WaitHeartbeatsIdle(util::testing::kWaitLimit));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(starts.size(), 2u);
  // Before the fix the second heartbeat came a whole period after the first had ended, never
  // sooner.
  EXPECT_LT(starts[1] - firstEnd, period * 9 / 10);
}

// The period option is taken within 10 s and a day: a huge one wrapped around the steady
// clock, and the scheduler spawned heartbeats without pause.
TEST_F(HeartbeatTest, PeriodOptionIsBounded) {
  using std::chrono::seconds;
  const int64_t saved = util::HeartbeatIntervalSeconds.load();
  Timing t = GetTiming();
  t.HeartbeatInterval = std::chrono::milliseconds(0);  // the option's period, not the test's
  SetTiming(t);
  struct {
    int64_t option;
    seconds period;
  } cases[] = {
      {INT64_MIN, seconds(10)},
      {-1, seconds(10)},
      {0, seconds(10)},
      {9, seconds(10)},
      {10, seconds(10)},
      {600, seconds(600)},
      {86400, seconds(86400)},
      {86401, seconds(86400)},
      {INT64_MAX / 1000, seconds(86400)},
      {INT64_MAX, seconds(86400)},
  };
  for (const auto& c : cases) {
    util::HeartbeatIntervalSeconds = c.option;
    EXPECT_EQ(HeartbeatPeriod(), c.period) << c.option;
  }
  // With the largest option only the first heartbeat goes out.
  util::HeartbeatIntervalSeconds = INT64_MAX;
  cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
  auto hp = StartHealthPing();
  ASSERT_TRUE(hp);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
  StopHealthPing();
  ASSERT_TRUE(WaitHeartbeatsIdle(util::testing::kWaitLimit));
  ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
  util::HeartbeatIntervalSeconds = saved;
}

// The ticker's phase: a tick taken late (the machine was busy or asleep) collapses the ticks
// it missed into one and is followed by the next tick of the original schedule, not by one a
// whole period after the late one.
TEST(TickerPhaseTest, LateTicksKeepThePhase) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  const auto period = std::chrono::steady_clock::duration(10s);
  struct Case {
    const char* what;
    std::chrono::milliseconds late;  // how long after the due tick it was taken
    std::chrono::milliseconds next;  // the next tick, from the due one
  } cases[] = {
      {"on time", 0ms, 10000ms},
      {"a little late", 300ms, 10000ms},
      {"late by most of a period", 9999ms, 10000ms},
      {"late by exactly a period", 10000ms, 20000ms},
      {"late by two and a half periods", 25000ms, 30000ms},
      {"taken before it was due", -5ms, 10000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::NextTick(t0, t0 + c.late, period) - t0, std::chrono::steady_clock::duration(c.next));
  }
  // A run of ticks each taken 3 s late stays on the 10 s grid.
  auto due = t0;
  for (int i = 1; i <= 5; ++i) {
    due = detail::NextTick(due, due + 3s, period);
    EXPECT_EQ(due, t0 + i * period);
  }
}

// A heartbeat that outlasts several periods keeps the ticks from sending more.
TEST_F(HeartbeatTest, SlowHeartbeatIsNeverOverlapped) {
  Timing t = GetTiming();
  t.HeartbeatInterval = std::chrono::milliseconds(2);
  SetTiming(t);
  std::atomic<int> inFlight{0}, maxInFlight{0}, calls{0};
  cloud_.On("/ceasvc/heartbeat", [&](const FakeReq&) {
    int n = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), n);
    if (++calls > 1) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    --inFlight;
    return Reply(200, "");
  });
  auto hp = StartHealthPing();
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 3; }));
  StopHealthPing();
  ASSERT_TRUE(WaitHeartbeatsIdle(util::testing::kWaitLimit));
  EXPECT_EQ(maxInFlight.load(), 1);
}

// A 401 to the very first heartbeat stops the new scheduler itself: no ticks follow.
TEST_F(HeartbeatTest, UnauthorizedFirstHeartbeatLeavesNoScheduler) {
  Timing t = GetTiming();
  t.HeartbeatInterval = std::chrono::milliseconds(2);
  SetTiming(t);
  cloud_.OnStatic("/ceasvc/heartbeat", 401, "");
  auto hp = StartHealthPing();
  ASSERT_TRUE(hp);
  EXPECT_FALSE(hp->Active());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 1u);
}

}  // namespace
}  // namespace device
