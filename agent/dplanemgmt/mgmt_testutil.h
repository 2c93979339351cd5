// Shared set-up of this package's unit tests: the application directory in a temporary
// folder (properties and message list), fake OS hooks, fake tunnel sockets and a fake TUN,
// so that configuration is applied to the real data-plane tables without root.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dplane/overlay.h"
#include "dplane/tun.h"
#include "dplane/tun_fakes.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "dplane/tunnel_tables.h"
#include "dplanemgmt/counters.h"
#include "util/fake_oshooks.h"
#include "util/globals.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/testutil.h"

namespace dplanemgmt::testing {

class MgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::createAppDataFile("config.properties");
    sockets.Install();
    os.Install();
    tun.Install();
    dplane::CreateTunTap("172.16.50.1");
    ClearCounters();
    util::ClearMessages();
    util::LogoutInProgress = false;
    util::CeaIsLoggedIn = false;
    dplane::EncrDisable = false;
  }
  void TearDown() override {
    dplane::CleanupDplaneAll();
    dplane::DeleteTunTap();
    dplane::TunnelIdxDescriptionMap.Clear();
    util::LogoutInProgress = false;
    util::CeaIsLoggedIn = false;
    util::CcpBaseUrl.Set("");
    dplane::EncrDisable = false;
  }
  static uint64_t Count(int c) { return MgmtCounters[c].EventCount.load(); }
  // The message texts without their time stamps.
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : util::GetAllMessages()) out.push_back(l.substr(l.find('|') + 1));
    return out;
  }

  util::testing::ScopedAppDir app;
  dplane::testing::FakeSockets sockets;
  util::FakeOsHooks os;
  dplane::testing::FakeTun tun;
};

}  // namespace dplanemgmt::testing
