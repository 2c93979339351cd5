/*
 * Drives the hook layer through FakeOsHooks, bound by Install, and checks the resolve cache, the
 * neutral results of unbound hooks, concurrent cache use and the address helpers.
 */
#include "util/oshooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/fake_oshooks.h"

namespace util {
namespace {

TEST(OsHooks, ResolveCachesSuccessOnlyAndCleanupForgets) {
  FakeOsHooks os;
  os.SetResolve("cloud.example", {"198.51.100.7"});
  os.Install();

  EXPECT_EQ(ResolveDnsName("cloud.example"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(ResolveDnsName("cloud.example"), std::vector<std::string>{"198.51.100.7"});
  // The second lookup is answered from the cache, so the fake is asked once.
  EXPECT_EQ(os.Count("ResolveDnsName"), 1u);

  // A failure is tried again on the next call.
  EXPECT_TRUE(ResolveDnsName("missing.example").empty());
  os.SetResolve("missing.example", {"203.0.113.9"});
  EXPECT_EQ(ResolveDnsName("missing.example"), std::vector<std::string>{"203.0.113.9"});
  // Three calls: cloud.example once, missing.example twice, because its failure was not cached.
  EXPECT_EQ(os.Count("ResolveDnsName"), 3u);

  CleanupCachedDnsHostMap();
  os.SetResolve("cloud.example", {"198.51.100.8"});
  EXPECT_EQ(ResolveDnsName("cloud.example"), std::vector<std::string>{"198.51.100.8"});
  // Emptying the cache sends the lookup to the fake again, so it sees the new address: four calls.
  EXPECT_EQ(os.Count("ResolveDnsName"), 4u);
}

TEST(OsHooks, FakeRecordsRoutesAndUnboundHooksAreNeutral) {
  FakeOsHooks os;
  os.Install();
  EXPECT_EQ(ProgramOsRoute("10.1.2.3", true), (std::pair<bool, std::string>(true, "192.0.2.1")));
  EXPECT_EQ(ProgramOsRoute("not-an-ip", true), (std::pair<bool, std::string>(false, "")));
  EXPECT_EQ(os.Routes(), std::set<std::string>{"10.1.2.3"});
  EXPECT_TRUE(ProgramOsRoute("10.1.2.3", false).first);
  EXPECT_TRUE(os.Routes().empty());

  // An empty OsHooks binds nothing, yet the calls below return empty text, false, 0 and an empty
  // list.
  BindOsHooks(OsHooks{});
  InitializeNetworkUtilites();
  EXPECT_EQ(GetEthOrWifiIp(), "");
  EXPECT_FALSE(ProgramOsRoute("10.1.2.3", true).first);
  EXPECT_EQ(GetSystemUptime(), 0);
  EXPECT_TRUE(ResolveDnsName("x").empty());
}

TEST(OsHooks, ConcurrentLookupsAndCleanup) {
  FakeOsHooks os;
  os.SetResolve("a.example", {"192.0.2.10"});
  os.Install();
  std::vector<std::thread> ts;
  // Four threads do 200 lookups each and empty the cache every 50th, so lookups meet clears
  // midway.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([] {
      for (int j = 0; j < 200; ++j) {
        EXPECT_EQ(ResolveDnsName("a.example").size(), 1u);
        if (j % 50 == 0) CleanupCachedDnsHostMap();
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(OsHooks, AddressHelpers) {
  EXPECT_EQ(IP2int({10, 1, 2, 3}), 0x0A010203u);
  // The 16-byte IPv4-mapped form gives the same number as its four bytes; a two-byte input gives
  // 0.
  EXPECT_EQ(IP2int({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), 0x0A010203u);
  EXPECT_EQ(IP2int({1, 2}), 0u);
  EXPECT_EQ(NtoHl(0x01020304u), 0x04030201u);
  EXPECT_EQ(NtoHs(0x0102), 0x0201);
  for (const char* ok : {"10.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1"}) EXPECT_TRUE(IsValidIP(ok)) << ok;
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "host.example", "10.0.0.1 ", "1.2.3.4/32"})
    EXPECT_FALSE(IsValidIP(bad)) << bad;
}

}  // namespace
}  // namespace util
