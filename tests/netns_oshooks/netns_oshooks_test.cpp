// The OS hooks of this platform inside a fresh network namespace: the process leaves the
// host's namespace before any test runs, so nothing here can touch the host's routes.
// The namespace has no name and ends with the process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/commands.h"
#include "platform/linux/netlink.h"
#include "platform/linux/oshooks_linux.h"
#include "platform/linux/tun.h"
#include "util/oshooks.h"
#include "util/testutil.h"

namespace {

bool g_inNetns = false;

void Ip(const std::vector<std::string>& args) {
  platform::CommandResult r = platform::RunCommand("ip", args, std::chrono::seconds(5));
  ASSERT_EQ(r.error, "") << "ip " << ::testing::PrintToString(args) << ": " << r.err;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NetnsHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_inNetns) GTEST_SKIP() << "needs root to create a network namespace";
    // A veth pair, both ends here: v0 carries the "LAN" with its default routes.
    Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "set", "v1", "up"});
    Ip({"link", "set", "v0", "up"});
    Ip({"addr", "add", "10.77.0.2/24", "dev", "v0"});
    Ip({"-6", "addr", "add", "2001:db8:77::2/64", "dev", "v0", "nodad"});
    Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "v0"});
    Ip({"-6", "route", "add", "default", "via", "2001:db8:77::1", "dev", "v0"});
    util::BindOsHooks(platform::LinuxOsHooks());
    util::InitializeNetworkUtilites();
  }
  void TearDown() override {
    if (g_inNetns) platform::RunCommand("ip", {"link", "del", "v0"}, std::chrono::seconds(5));
  }
};

TEST_F(NetnsHooks, DefaultInterfaceGatewayAndAddress) {
  EXPECT_EQ(util::GetDefaultNetIfName(), "v0");
  EXPECT_EQ(util::GetEthOrWifiIp(), "10.77.0.2");
  platform::DefaultRoute d;
  std::string err;
  ASSERT_TRUE(platform::GetDefaultRoute(AF_INET6, &d, &err)) << err;
  EXPECT_EQ(d.gateway, "2001:db8:77::1");

  // A lower metric wins.
  Ip({"route", "del", "default"});
  Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "v0", "metric", "100"});
  Ip({"route", "add", "default", "via", "10.77.0.9", "dev", "v0", "metric", "5"});
  ASSERT_TRUE(platform::GetDefaultRoute(AF_INET, &d, &err)) << err;
  EXPECT_EQ(d.gateway, "10.77.0.9");
}

TEST_F(NetnsHooks, HostRoutesAppearAndDisappear) {
  struct Case {
    std::string ip, gateway;
  } cases[] = {{"198.51.100.7", "10.77.0.1"}, {"2001:db8:99::5", "2001:db8:77::1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::ProgramOsRoute(c.ip, true), (std::pair<bool, std::string>(true, c.gateway))) << c.ip;
    std::string gw;
    EXPECT_TRUE(platform::FindHostRoute(c.ip, &gw)) << c.ip;
    EXPECT_EQ(gw, c.gateway);
    // Adding again replaces the route rather than failing.
    EXPECT_TRUE(util::ProgramOsRoute(c.ip, true).first) << c.ip;
    EXPECT_EQ(util::ProgramOsRoute(c.ip, false), (std::pair<bool, std::string>(true, ""))) << c.ip;
    EXPECT_FALSE(platform::FindHostRoute(c.ip, nullptr)) << c.ip;
    // Deleting what is not there fails.
    EXPECT_FALSE(util::ProgramOsRoute(c.ip, false).first) << c.ip;
  }
}

// A host route to the same address that someone else put in place (the administrator's, a
// routing daemon's) is left as it is: adding the agent's own would replace it, and removing
// the agent's would then take it away. The agent's own route is still replaced, for a new
// gateway.
TEST_F(NetnsHooks, HostRouteOfSomeoneElseIsNotReplaced) {
  struct Case {
    std::vector<std::string> theirs;
    std::string ip, shown;
  } cases[] = {
      {{"route", "add", "198.51.100.20/32", "via", "10.77.0.5", "dev", "v0", "proto", "static"},
       "198.51.100.20",
       "198.51.100.20 via 10.77.0.5 dev v0 proto static"},
      {{"route", "add", "198.51.100.21/32", "dev", "v1"}, "198.51.100.21", "198.51.100.21 dev v1 scope link"},
      {{"-6", "route", "add", "2001:db8:99::20/128", "via", "2001:db8:77::5", "dev", "v0"},
       "2001:db8:99::20",
       "2001:db8:99::20 via 2001:db8:77::5 dev v0 metric 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Ip(c.theirs);
    EXPECT_FALSE(util::ProgramOsRoute(c.ip, true).first);
    EXPECT_FALSE(util::ProgramOsRoute(c.ip, false).first);
    const bool v6 = c.ip.find(':') != std::string::npos;
    platform::CommandResult shown =
        platform::RunCommand("ip", {v6 ? "-6" : "-4", "route", "show", c.ip}, std::chrono::seconds(5));
    EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("proto 167"), std::string::npos) << shown.out;
  }
  // The agent's own route follows a new default gateway.
  ASSERT_EQ(util::ProgramOsRoute("198.51.100.22", true).second, "10.77.0.1");
  Ip({"route", "replace", "default", "via", "10.77.0.9", "dev", "v0"});
  EXPECT_EQ(util::ProgramOsRoute("198.51.100.22", true), (std::pair<bool, std::string>(true, "10.77.0.9")));
  std::string gw;
  EXPECT_TRUE(platform::FindHostRoute("198.51.100.22", &gw));
  EXPECT_EQ(gw, "10.77.0.9");
}

// What a killed run leaves: its marked host routes (and an overlay route, had its link
// outlived it). The clean-up of the next start removes those and nothing of anyone else's,
// also where another route has the same prefix and gateway.
TEST_F(NetnsHooks, LeftoverRoutesOfAnEarlierRunAreRemovedExactly) {
  ASSERT_TRUE(util::ProgramOsRoute("198.51.100.7", true).first);
  ASSERT_TRUE(util::ProgramOsRoute("2001:db8:99::5", true).first);
  std::string err;
  ASSERT_TRUE(platform::RouteViaInterface("10.99.0.0/24", "v1", true, &err)) << err;
  // Others' routes: the same host with another metric, other protocols, another table.
  Ip({"route", "add", "198.51.100.7/32", "via", "10.77.0.1", "dev", "v0", "metric", "50"});
  Ip({"route", "add", "198.51.100.9/32", "via", "10.77.0.1", "dev", "v0", "proto", "static"});
  Ip({"route", "add", "198.51.100.10/32", "via", "10.77.0.1", "dev", "v0", "proto", "boot"});
  Ip({"route", "add", "198.51.100.11/32", "via", "10.77.0.1", "dev", "v0", "table", "100", "proto", "167"});
  Ip({"-6", "route", "add", "2001:db8:99::6/128", "via", "2001:db8:77::1", "dev", "v0"});
  Ip({"route", "add", "10.98.0.0/24", "dev", "v1"});

  int removed = -1;
  ASSERT_TRUE(platform::RemoveAgentRoutes(&removed, &err)) << err;
  EXPECT_EQ(removed, 3);
  platform::CommandResult v4 =
      platform::RunCommand("ip", {"-4", "route", "show", "table", "all"}, std::chrono::seconds(5));
  platform::CommandResult v6 = platform::RunCommand("ip", {"-6", "route", "show"}, std::chrono::seconds(5));
  EXPECT_EQ(v4.out.find("10.99.0.0/24"), std::string::npos) << v4.out;
  EXPECT_EQ(v4.out.find("198.51.100.7 via 10.77.0.1 dev v0 proto 167"), std::string::npos) << v4.out;
  for (const char* kept :
       {"198.51.100.7 via 10.77.0.1 dev v0 metric 50", "198.51.100.9 via 10.77.0.1 dev v0 proto static",
        "198.51.100.10 via 10.77.0.1 dev v0 \n", "198.51.100.11 via 10.77.0.1 dev v0 table 100 proto 167",
        "10.98.0.0/24 dev v1", "default via 10.77.0.1 dev v0"})
    EXPECT_NE(v4.out.find(kept), std::string::npos) << kept << " missing from\n" << v4.out;
  EXPECT_EQ(v6.out.find("2001:db8:99::5"), std::string::npos) << v6.out;
  EXPECT_NE(v6.out.find("2001:db8:99::6 via 2001:db8:77::1 dev v0"), std::string::npos) << v6.out;
  // Nothing left: a second run removes nothing and succeeds.
  ASSERT_TRUE(platform::RemoveAgentRoutes(&removed, &err)) << err;
  EXPECT_EQ(removed, 0);
}

TEST_F(NetnsHooks, NoDefaultRouteMeansNoHostRoute) {
  Ip({"route", "del", "default"});
  EXPECT_EQ(util::ProgramOsRoute("198.51.100.8", true), (std::pair<bool, std::string>(false, "")));
  EXPECT_FALSE(platform::FindHostRoute("198.51.100.8", nullptr));
  EXPECT_EQ(util::GetDefaultNetIfName(), "");
  EXPECT_EQ(util::GetEthOrWifiIp(), "");
}

TEST_F(NetnsHooks, DisableV6OnDefaultInterfaceUntilRestored) {
  const std::string v0 = "/proc/sys/net/ipv6/conf/v0/disable_ipv6";
  EXPECT_EQ(ReadFile(v0), "0\n");
  EXPECT_TRUE(util::DisableV6());
  EXPECT_EQ(ReadFile(v0), "1\n");
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/v1/disable_ipv6"), "0\n");
  util::RestoreV6();
  EXPECT_EQ(ReadFile(v0), "0\n");
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/v1/disable_ipv6"), "0\n");
}

TEST_F(NetnsHooks, LookupsAndUptime) {
  EXPECT_EQ(util::ResolveDnsName("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_GT(util::GetSystemUptime(), 0);
  EXPECT_TRUE(util::PlatformSupportsMalware());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The hooks keep their record of IPv6 switched off in the application data directory.
  util::testing::ScopedAppDir appDir;
  // Before any thread starts: every later thread inherits the namespace.
  g_inNetns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  return RUN_ALL_TESTS();
}
