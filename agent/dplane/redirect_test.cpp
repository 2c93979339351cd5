// Internet redirection and the underlay host routes, over the recording OS-hook fake.
#include "dplane/redirect.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dplane/overlay.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "util/fake_oshooks.h"
#include "util/globals.h"
#include "util/messages.h"

namespace dplane {
namespace {

bool HasRoute(const std::string& r) {
  auto routes = FetchOverlayRoutes();
  return std::any_of(routes.begin(), routes.end(), [&](const std::string& x) { return x.rfind(r + ":", 0) == 0; });
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets.Install();
    os.SetResolve("ccp.example", {"198.51.100.7", "198.51.100.8"});
    os.SetDnsServers({"192.0.2.53"});
    os.Install();
    util::CcpBaseUrl.Set("https://ccp.example:8443");
    SaaSredirectionEnabled = true;
  }
  void TearDown() override {
    CleanupDplaneAll();
    RedirectSaaSTraffic(0, 0);
    SaaSredirectionEnabled = false;
    util::CcpBaseUrl.Set("");
  }
  std::set<std::string> HostRoutes() {
    auto r = os.Routes();
    for (auto ep : {"10.0.0.5", "10.0.0.8"}) r.erase(ep);
    return r;
  }
  testing::FakeSockets sockets;
  util::FakeOsHooks os;
};

TEST(RedirectHost, CloudHostOfBaseUrl) {
  struct Case {
    std::string url, host;
  } cases[] = {{"https://ccp.example", "ccp.example"},       {"https://ccp.example:8443", "ccp.example"},
               {"http://10.1.2.3:80", "10.1.2.3"},           {"https://ccp.example/path", "ccp.example"},
               {"https://[2001:db8::1]:443", "2001:db8::1"}, {"ccp.example", ""}};
  for (const auto& c : cases) EXPECT_EQ(CloudHostOfBaseUrl(c.url), c.host) << c.url;
}

// The cloud's addresses keep their host routes for the whole session, whoever else asked
// for the same route and gave it up.
TEST_F(RedirectTest, CloudAddressesStayOnTheUnderlay) {
  PinCloudHostRoutes();
  PinCloudHostRoutes();  // a second registration of the session adds nothing
  EXPECT_EQ(os.Routes(), (std::set<std::string>{"198.51.100.7", "198.51.100.8"}));
  EXPECT_EQ(os.Count("ProgramOsRoute"), 2u);
  // A tunnel to one of them, and redirection through it, come and go.
  ASSERT_TRUE(TunnelProgram(5, "198.51.100.7", 6080, true, false, "e5", true, 0).first);
  EXPECT_TRUE(RedirectAllTraffic());
  EXPECT_TRUE(TunnelRemove(5));
  EXPECT_FALSE(RedirectAllTraffic());
  EXPECT_EQ(os.Routes(), (std::set<std::string>{"198.51.100.7", "198.51.100.8"}));
  // The session ends.
  EXPECT_TRUE(CleanupDplaneAll());
  EXPECT_TRUE(os.Routes().empty());
  EXPECT_TRUE(PinnedCloudHostRoutes().empty());
  // A cloud on the loopback needs no route.
  util::CcpBaseUrl.Set("https://127.0.0.1:8443");
  PinCloudHostRoutes();
  EXPECT_TRUE(os.Routes().empty());
}

TEST_F(RedirectTest, ClosestTunnelMovesRedirection) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "e5", true, 0).first);
  EXPECT_TRUE(RedirectAllTraffic());
  EXPECT_EQ(ClosestTunnel(), 5);
  EXPECT_TRUE(HasRoute("0.0.0.0/1"));
  EXPECT_TRUE(HasRoute("128.0.0.0/1"));
  EXPECT_EQ(HostRoutes(), (std::set<std::string>{"198.51.100.7", "198.51.100.8", "192.0.2.53"}));
  // The port of the base URL is not part of the resolved name.
  EXPECT_EQ(os.Count("ResolveDnsName"), 1u);
  auto msgs = util::GetAllMessages();

  ASSERT_TRUE(TunnelProgram(8, "10.0.0.8", 6080, true, false, "e8", true, 0).first);
  EXPECT_EQ(ClosestTunnel(), 8);
  EXPECT_EQ(RedirectTunnel(), 8);
  EXPECT_EQ(HostRoutes().size(), 3u);

  // Removing the tunnel that carries the routes switches redirection off.
  EXPECT_TRUE(TunnelRemove(8));
  EXPECT_FALSE(RedirectAllTraffic());
  EXPECT_EQ(ClosestTunnel(), 0);
  EXPECT_FALSE(HasRoute("0.0.0.0/1"));
  EXPECT_FALSE(HasRoute("128.0.0.0/1"));
  EXPECT_TRUE(HostRoutes().empty());
}

TEST_F(RedirectTest, RemovesExactlyTheRoutesItAdded) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "e5", false, 0).first);
  ASSERT_TRUE(RedirectSaaSTraffic(1, 5));
  // The network changes: the cloud host now resolves elsewhere and the DNS server moved.
  os.SetResolve("ccp.example", {"203.0.113.1"});
  os.SetDnsServers({"192.0.2.99"});
  EXPECT_TRUE(RedirectSaaSTraffic(0, 0));
  EXPECT_TRUE(HostRoutes().empty());
  EXPECT_EQ(os.Count("ProgramOsRoute 203.0.113.1"), 0u);
  // Switching a shell-enabled redirection's tunnel away also switches it off.
  ASSERT_TRUE(RedirectSaaSTraffic(1, 5));
  EXPECT_TRUE(TunnelRemove(5));
  EXPECT_FALSE(RedirectAllTraffic());
}

TEST_F(RedirectTest, EdgeCases) {
  util::CcpBaseUrl.Set("https://10.9.9.9");
  EXPECT_FALSE(RedirectSaaSTraffic(1, 42));
  EXPECT_TRUE(os.Routes().empty());
  EXPECT_TRUE(RedirectSaaSTraffic(0, 0));
  EXPECT_EQ(ClosestTunnel(), 0);

  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "e5", false, 0).first);
  os.ClearCalls();
  ASSERT_TRUE(RedirectSaaSTraffic(1, 5));
  EXPECT_EQ(os.Count("ResolveDnsName"), 0u);
  EXPECT_EQ(HostRoutes(), (std::set<std::string>{"10.9.9.9", "192.0.2.53"}));

  // The underlay view lists the host routes with their gateway.
  UnderlayInfoFetch();
  auto u = UnderlayInfo.Get();
  auto it = std::find_if(u.begin(), u.end(), [](const UnderlayEntry& e) { return e.IpdstStr == "10.9.9.9"; });
  ASSERT_NE(it, u.end());
  EXPECT_EQ(it->ResolvedGw, "192.0.2.1");
  EXPECT_NE(it->ProgrammedTime.time_since_epoch().count(), 0);
  EXPECT_TRUE(RedirectSaaSTraffic(0, 0));
  UnderlayInfoFetch();
  u = UnderlayInfo.Get();
  EXPECT_EQ(std::count_if(u.begin(), u.end(), [](const UnderlayEntry& e) { return e.IpdstStr == "10.9.9.9"; }), 0);

  // Without redirection wanted, a closest tunnel is only recorded.
  SaaSredirectionEnabled = false;
  ASSERT_TRUE(TunnelProgram(6, "10.0.0.6", 6080, true, false, "e6", true, 0).first);
  EXPECT_EQ(ClosestTunnel(), 6);
  EXPECT_FALSE(RedirectAllTraffic());
  // Only the flag changes on an existing tunnel: (false, false) and the closest-edge update.
  EXPECT_EQ(TunnelProgram(5, "10.0.0.5", 6080, true, false, "e5", true, 0), std::make_pair(false, false));
  EXPECT_EQ(ClosestTunnel(), 5);
  EXPECT_TRUE(FindTunnel(5)->isClosestCASEdge.load());
}

}  // namespace
}  // namespace dplane
