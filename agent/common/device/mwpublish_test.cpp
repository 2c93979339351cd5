#include <gtest/gtest.h>

#include "common/device/session_testutil.h"
#include "dplane/malware.h"

namespace device {
namespace {

using testing::FakeReq;
using testing::NoReply;
using testing::Reply;
using testing::SessionTest;

class MalwarePublishTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    dplane::MalwareQ.Clear();
    detail::ClearMalwarePending();
    dplanemgmt::LoginInfoRest.SetHeartBeat(true);
    util::CeaIsLoggedIn = true;
  }
  void TearDown() override {
    dplane::MalwareQ.Clear();
    detail::ClearMalwarePending();
    SessionTest::TearDown();
  }
  static void Queue(const std::string& name) {
    auto ev = std::make_shared<dplane::MalwarePublish>();
    ev->DnsQuery = name;
    ev->MalwareType = "malware";
    ev->DetectedTime = 1700000000000;
    dplane::MalwareQ.PutBack(ev);
  }
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.Requests("/ceasvc/device-mw-event"))
      out.push_back(nlohmann::json::parse(r.body)["malwareEv"]["malwarednsquery"].get<std::string>());
    return out;
  }
};

// An answer that takes the event is a delivery whatever else it says, and nothing is sent
// twice; an answer by which the cloud took nothing (a server error, 408, 429) keeps the
// events, in order, for a retry after the pause, as no answer does. Its body is logged masked.
TEST_F(MalwarePublishTest, AnswersThatTakeNothingAreRetried) {
  const struct {
    int status;
    bool delivered;
  } cases[] = {{200, true}, {202, true}, {400, true}, {404, true},   {500, false},
               {502, false}, {503, false}, {408, false}, {429, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    detail::ClearMalwarePending();
    const size_t sent = cloud_.Count("/ceasvc/device-mw-event");
    cloud_.OnStatic("/ceasvc/device-mw-event", c.status, R"({"atHash":"at-hash-echoed-77","error":"busy"})");
    for (const char* n : {"a.example", "b.example", "c.example"}) Queue(n);
    auto capture = std::make_unique<testing::LogCapture>();
    const int64_t pause = detail::MalwareDrainOnce().count();
    const std::string logged = capture->Text();
    capture.reset();
    EXPECT_EQ(logged.find("at-hash-echoed-77"), std::string::npos);
    auto posted = Posted();
    posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(sent));
    if (c.delivered) {
      EXPECT_EQ(pause, 0);
      EXPECT_EQ(posted, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
      EXPECT_EQ(MalwarePending(), 0u);
      EXPECT_NE(logged.find("Malware publication successful"), std::string::npos);
      detail::MalwareDrainOnce();
      EXPECT_EQ(cloud_.Count("/ceasvc/device-mw-event"), sent + 3);
      continue;
    }
    EXPECT_EQ(pause, 1000);
    EXPECT_EQ(posted, (std::vector<std::string>{"a.example"}));
    EXPECT_EQ(MalwarePending(), 3u);
    EXPECT_NE(logged.find("Failed posting Malware message"), std::string::npos);
    EXPECT_EQ(logged.find("Malware publication successful"), std::string::npos);
    EXPECT_GT(detail::MalwareDrainOnce().count(), 0);  // not before the pause is over
    EXPECT_EQ(cloud_.Count("/ceasvc/device-mw-event"), sent + 1);
    testing::g_fakeNowMs += pause;
    cloud_.OnStatic("/ceasvc/device-mw-event", 200, "{}");
    EXPECT_EQ(detail::MalwareDrainOnce().count(), 0);
    posted = Posted();
    EXPECT_EQ(std::vector<std::string>(posted.end() - 3, posted.end()),
              (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(MalwarePending(), 0u);
  }
  auto req = cloud_.Requests("/ceasvc/device-mw-event").front();
  EXPECT_EQ(req.url, std::string(testing::kBase) + "/ceasvc/device-mw-event");
  EXPECT_EQ(req.ses, "tok-secret-123");
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["model"], "M1");
  EXPECT_EQ(body["malwareEv"]["detectedtime"], 1700000000000);
}

// A cloud outage: the event stays first in line, retries back off up to the limit, and
// everything goes out in order once the cloud answers again.
TEST_F(MalwarePublishTest, OutageBacksOffAndKeepsEvents) {
  bool down = true;
  cloud_.On("/ceasvc/device-mw-event", [&](const FakeReq&) { return down ? NoReply() : Reply(200, "{}"); });
  Queue("a.example");
  Queue("b.example");
  const int64_t want[] = {1000, 2000, 4000, 4000};
  for (int64_t w : want) {
    EXPECT_EQ(detail::MalwareDrainOnce().count(), w);
    const size_t attempts = cloud_.Count("/ceasvc/device-mw-event");
    // Not before the pause is over: no tight loop.
    EXPECT_GT(detail::MalwareDrainOnce().count(), 0);
    EXPECT_EQ(cloud_.Count("/ceasvc/device-mw-event"), attempts);
    testing::g_fakeNowMs += w;
  }
  EXPECT_EQ(cloud_.Count("/ceasvc/device-mw-event"), 4u);
  EXPECT_EQ(MalwarePending(), 2u);
  down = false;
  Queue("c.example");
  EXPECT_EQ(detail::MalwareDrainOnce().count(), 0);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(posted.end() - 3, posted.end()),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(MalwarePending(), 0u);
  // A later failure starts again from the shortest pause.
  down = true;
  Queue("d.example");
  EXPECT_EQ(detail::MalwareDrainOnce().count(), 1000);
}

TEST_F(MalwarePublishTest, HeartbeatDownWaitsNoSessionDrops) {
  cloud_.OnStatic("/ceasvc/device-mw-event", 200, "{}");
  // The session lives but its heartbeat fails (cloud outage): the events wait.
  dplanemgmt::LoginInfoRest.SetHeartBeat(false);
  Queue("a.example");
  detail::MalwareDrainOnce();
  EXPECT_EQ(MalwarePending(), 1u);
  EXPECT_TRUE(Posted().empty());
  dplanemgmt::LoginInfoRest.SetHeartBeat(true);
  detail::MalwareDrainOnce();
  EXPECT_EQ(Posted(), (std::vector<std::string>{"a.example"}));
  // After a logout (the token stays set): nobody to report to.
  EXPECT_EQ(CleanUpAfterLogout(), "");
  EXPECT_FALSE(CeaAuthSessionHash.Empty());
  Queue("b.example");
  detail::MalwareDrainOnce();
  EXPECT_EQ(MalwarePending(), 0u);
  EXPECT_EQ(dplane::MalwareQ.Len(), 0u);
}

// Events dropped at packet rate: a few log lines and one count, not a line per event.
TEST_F(MalwarePublishTest, DroppedEventsLogAFewLines) {
  auto capture = std::make_unique<testing::LogCapture>();
  util::CeaIsLoggedIn = false;
  dplanemgmt::LoginInfoRest.SetHeartBeat(false);
  for (int i = 0; i < 50; ++i) Queue("n" + std::to_string(i) + ".example");
  detail::MalwareDrainOnce();
  const std::string logged = capture->Text();
  capture.reset();
  EXPECT_EQ(dplane::MalwareQ.Len(), 0u);
  EXPECT_EQ(MalwarePending(), 0u);
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("Lost Malware/Virus publication chance", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(logged.find("Lost 47 more Malware/Virus publication chances"), std::string::npos);
}

// Forged DNS replies fill the queue at packet rate, and each event is delivered: a few lines
// and one count per drain, not a line per delivery.
TEST_F(MalwarePublishTest, DeliveredEventsLogAFewLines) {
  cloud_.OnStatic("/ceasvc/device-mw-event", 200, "{}");
  auto capture = std::make_unique<testing::LogCapture>();
  for (int i = 0; i < 50; ++i) Queue("n" + std::to_string(i) + ".example");
  EXPECT_EQ(detail::MalwareDrainOnce().count(), 0);
  const std::string logged = capture->Text();
  capture.reset();
  EXPECT_EQ(Posted().size(), 50u);
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("Malware publication successful", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(logged.find("47 more Malware/Virus publications successful"), std::string::npos);
}

TEST_F(MalwarePublishTest, UndeliveredEventsAreBounded) {
  dplanemgmt::LoginInfoRest.SetHeartBeat(false);
  for (size_t i = 0; i < kMaxMalwarePending + 5; ++i) Queue("n" + std::to_string(i) + ".example");
  detail::MalwareDrainOnce();
  EXPECT_EQ(MalwarePending(), kMaxMalwarePending);
  cloud_.OnStatic("/ceasvc/device-mw-event", 200, "{}");
  dplanemgmt::LoginInfoRest.SetHeartBeat(true);
  detail::MalwareDrainOnce();
  auto posted = Posted();
  ASSERT_EQ(posted.size(), kMaxMalwarePending);
  EXPECT_EQ(posted.front(), "n5.example");  // the oldest went first
}

}  // namespace
}  // namespace device
