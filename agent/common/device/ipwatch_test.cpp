#include "common/device/ipwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/device/session_testutil.h"

namespace device {
namespace {

using testing::FakeReq;
using testing::RegReply;
using testing::Reply;
using testing::SessionTest;

class IpWatchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    Timing t = GetTiming();
    t.IpWatchInterval = std::chrono::milliseconds(2);
    SetTiming(t);
    cloud_.On("/ceasvc/register", [this](const FakeReq&) {
      ++registrations_;
      return Reply(200, RegReply());
    });
    cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
    cloud_.OnStatic("/ceasvc/device-event", 200, "");
  }
  // Lets the watcher see addr for a few ticks.
  void See(const std::string& addr) {
    os_.SetEthOrWifiIp(addr);
    const size_t n = os_.Count("GetEthOrWifiIp");
    ASSERT_TRUE(Eventually([&] { return os_.Count("GetEthOrWifiIp") >= n + 3; }));
  }
  std::atomic<int> registrations_{0};
};

TEST_F(IpWatchTest, AddressChangesAndGaps) {
  os_.SetEthOrWifiIp("192.168.1.20");
  SendDeviceAttach();  // starts the watcher
  ASSERT_EQ(registrations_, 1);
  See("192.168.1.20");
  EXPECT_EQ(PrivateIp(), "192.168.1.20");  // the first address is only remembered
  See("");                                 // network gone: nothing torn down
  See("192.168.1.20");
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 0u);
  EXPECT_EQ(Cntr(dplanemgmt::MgmtWiFiIPChanged), 0u);

  See("10.0.0.7");
  ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
  ASSERT_TRUE(Eventually([&] { return registrations_ == 2; }));
  ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
  EXPECT_EQ(Cntr(dplanemgmt::MgmtWiFiIPChanged), 1u);
  EXPECT_TRUE(HasMessage("Private IP changed to 10.0.0.7"));
  EXPECT_EQ(PrivateIp(), "10.0.0.7");
  EXPECT_EQ(cloud_.CallCount("RedirectSaaSTraffic 0 0"), 1u);
  EXPECT_EQ(cloud_.CallCount("CleanupDplaneAll"), 1u);
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 1u);
  EXPECT_EQ(cloud_.CallCount("CreateTunTap"), 2u);
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  // The watcher lives on through the change; the re-attach started no second one.
  auto w = IpChangeTracker();
  ASSERT_TRUE(w && w->Active());
  EXPECT_TRUE(HbTracker()->Active());
}

// The watcher looks after the TUN on every tick; a TUN that cannot be made again leaves the
// session reported as not connected, while one made again keeps it connected, and one made
// again later makes it connected again.
TEST_F(IpWatchTest, LostTunReportsTheSessionNotConnected) {
  cloud_.SetTunHealth({dplane::TunHealth::kRecreated, dplane::TunHealth::kUp});
  SendDeviceAttach();
  See("192.168.1.20");
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  cloud_.SetTunHealth({dplane::TunHealth::kRetrying, dplane::TunHealth::kRetrying, dplane::TunHealth::kLost});
  ASSERT_TRUE(Eventually([] { return util::ConnectivityState.Get() == "Disconnected"; }));
  EXPECT_TRUE(HbTracker()->Active()) << "the heartbeat goes on; the cloud still sees the device";
  cloud_.SetTunHealth({dplane::TunHealth::kLost, dplane::TunHealth::kRecreated, dplane::TunHealth::kUp});
  EXPECT_TRUE(Eventually([] { return util::ConnectivityState.Get() == "Connected"; }));
}

TEST_F(IpWatchTest, ChangeWhileNotReadyTearsDownWithoutReattach) {
  SendDeviceAttach();
  See("192.168.1.20");
  dplane::CeaInfo.SetState(dplane::kStateRegistered);
  See("10.0.0.8");
  ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 1u);
  EXPECT_EQ(registrations_, 1);
  EXPECT_FALSE(HbTracker()->Active());
}

// The remembered address goes with the session: a login on another network is no change.
TEST_F(IpWatchTest, LogoutForgetsTheAddress) {
  SendDeviceAttach();
  See("192.168.1.20");
  EXPECT_EQ(CleanUpAfterLogout(), "");
  EXPECT_EQ(PrivateIp(), "");
  EXPECT_FALSE(IpChangeTracker()->Active());
  os_.SetEthOrWifiIp("10.9.9.9");
  SendDeviceAttach();
  See("10.9.9.9");
  EXPECT_EQ(Cntr(dplanemgmt::MgmtWiFiIPChanged), 0u);
  EXPECT_EQ(registrations_, 2);
}

// A change seen while the post-login actions still run waits for them, then re-attaches.
TEST_F(IpWatchTest, ChangeDuringPostLoginActionsIsHandledAfterThem) {
  testing::Gate gate;
  cloud_.On("/ceasvc/device-event", [&gate](const FakeReq&) {
    gate.Wait();
    return Reply(200, "");
  });
  ASSERT_TRUE(StartSendDeviceAttach());
  ASSERT_TRUE(Eventually([&] { return cloud_.Count("/ceasvc/device-event") == 1; }));
  See("192.168.1.20");
  See("10.0.0.7");
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 0u);
  EXPECT_TRUE(HbTracker()->Active());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return registrations_ == 2; }));
  ASSERT_TRUE(Eventually([&] { return cloud_.Count("/ceasvc/device-event") == 2; }));
  ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
  EXPECT_EQ(Cntr(dplanemgmt::MgmtWiFiIPChanged), 1u);
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 1u);
  EXPECT_EQ(cloud_.CallCount("CreateTunTap"), 2u);
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  EXPECT_TRUE(HbTracker()->Active());
}

// A logout while the re-attach registers: the worker stops and removes what it made.
TEST_F(IpWatchTest, LogoutCancelsReattachUnderWay) {
  SendDeviceAttach();
  See("192.168.1.20");
  testing::Gate gate;
  cloud_.On("/ceasvc/register", [&](const FakeReq&) {
    ++registrations_;
    gate.Wait();
    return Reply(200, RegReply());
  });
  os_.SetEthOrWifiIp("10.0.0.7");
  ASSERT_TRUE(Eventually([&] { return registrations_ == 2; }));
  EXPECT_EQ(CleanUpAfterLogout(), "");
  gate.Open();
  ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
  const size_t heartbeats = cloud_.Count("/ceasvc/heartbeat");
  EXPECT_EQ(cloud_.Count("/ceasvc/device-event"), 1u);  // only the first session's attach
  EXPECT_FALSE(HbTracker()->Active());
  EXPECT_FALSE(util::CeaIsLoggedIn);
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  // The TUN the cancelled registration made is removed again.
  std::string last;
  for (const auto& c : cloud_.Calls())
    if (c.rfind("CreateTunTap", 0) == 0 || c == "DeleteTunTap") last = c;
  EXPECT_EQ(last, "DeleteTunTap");
  EXPECT_EQ(dplane::CeaInfo.State(), dplane::kStateLoggedOut);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), heartbeats);
}

}  // namespace
}  // namespace device
