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
#include "util/oshooks.h"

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

TEST_F(NetnsHooks, NoDefaultRouteMeansNoHostRoute) {
  Ip({"route", "del", "default"});
  EXPECT_EQ(util::ProgramOsRoute("198.51.100.8", true), (std::pair<bool, std::string>(false, "")));
  EXPECT_FALSE(platform::FindHostRoute("198.51.100.8", nullptr));
  EXPECT_EQ(util::GetDefaultNetIfName(), "");
  EXPECT_EQ(util::GetEthOrWifiIp(), "");
}

TEST_F(NetnsHooks, DisableV6OnDefaultInterface) {
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/v0/disable_ipv6"), "0\n");
  EXPECT_TRUE(util::DisableV6());
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/v0/disable_ipv6"), "1\n");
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
  // Before any thread starts: every later thread inherits the namespace.
  g_inNetns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  return RUN_ALL_TESTS();
}
