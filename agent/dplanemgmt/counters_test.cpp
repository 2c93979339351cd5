// The counter table's fixed names and positions, the hook bindings, clear, and
// increments from many threads at once.
#include "dplanemgmt/counters.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "util/cloudhooks.h"

namespace dplanemgmt {
namespace {

// An entry added or moved in the table shifts every index after it, and these spot checks of name
// against position catch that.
TEST(Counters, NamesArePositional) {
  struct Case {
    int idx;
    const char* name;
  } cases[] = {
      {mgmtOverlayRouteAdd, "mgmtOverlayRouteAdd"},
      {mgmtOverlayRouteDataplaneFail, "mgmtOverlayRouteDataplaneFail"},
      {MgmtHealthPingRespUnauthorized, "MgmtHealthPingRespUnauthorized"},
      {mgmtEncrytionEnableMessage, "mgmtEncrytionEnableMessage"},
      {mgmtEncrytionDisableMessage, "mgmtEncrytionDisableMessage"},
      {mgmtUIpostClearMessages, "mgmtUIpostClearMessages"},
      {mgmtDNSCacheResolveSuccess, "mgmtDNSCacheResolveSuccess"},
  };
  for (const auto& c : cases) EXPECT_STREQ(MgmtCounters[c.idx].CntrName, c.name) << c.idx;
  EXPECT_EQ(MgmtCounters.size(), 50u);
  std::set<std::string> names;
  for (const auto& c : MgmtCounters) names.insert(c.CntrName);
  // The set drops repeated names, so a size below 50 means two entries share a name.
  EXPECT_EQ(names.size(), 50u) << "names must be unique";
}

TEST(Counters, HooksIncrementTheirCounters) {
  // Binds the util hooks to their counters before any hook is called.
  InitUtilCounters();
  struct Case {
    const char* name;
    void (*call)();
    int want;
  } cases[] = {
      {"dns refresh", [] { util::CallDnsRefreshCntr(); }, mgmtDNSCacheRefresh},
      {"tls dial ok", [] { util::CallTlsDialStatusCntr(true); }, mgmtTLSDialSuccess},
      {"tls dial failed", [] { util::CallTlsDialStatusCntr(false); }, mgmtTLSDialFailed},
      {"http dial ok", [] { util::CallHttpDialStatusCntr(true); }, mgmtHTTPDialSuccess},
      {"http dial failed", [] { util::CallHttpDialStatusCntr(false); }, mgmtHTTPDialFailed},
      {"tls close", [] { util::CallTlsDialCloseCntr(); }, mgmtTLSCloseCounter},
      {"http close", [] { util::CallHttpDialCloseCntr(); }, mgmtHTTPCloseCounter},
      // For the resolver hook true means the lookup failed.
      {"resolve failed", [] { util::CallDnsCacheResolverFailure(true); }, mgmtDNSCacheResolveFailure},
      {"resolve ok", [] { util::CallDnsCacheResolverFailure(false); }, mgmtDNSCacheResolveSuccess},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the one non-zero counter listed afterwards can only come from that
    // case's call.
    ClearCounters();
    c.call();
    auto listed = ListNonZeroCounters();
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0].CntrName, MgmtCounters[c.want].CntrName) << c.name;
    EXPECT_EQ(listed[0].EventCount, 1u) << c.name;
  }
}

TEST(Counters, ByNameClearAndConcurrentIncrements) {
  ClearCounters();
  EXPECT_TRUE(CntrIncrementByName("mgmtHealthPingNAK"));
  // Lookup by name is case-sensitive: the lower-case spelling is refused.
  EXPECT_FALSE(CntrIncrementByName("mgmthealthpingnak"));
  // Indexes -1 and 50 lie outside the 50-entry table; the check after them expects the NAK count
  // still at one.
  CntrIncrement(-1);
  CntrIncrement(50);
  EXPECT_EQ(MgmtCounters[mgmtHealthPingNAK].EventCount.load(), 1u);

  std::vector<std::thread> ts;
  // Four threads add 10,000 each while a fifth thread lists the table. The total of 4 × 10,000 =
  // 40,000 is reached only if no increment is lost.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 10000; ++i) CntrIncrement(mgmtUIqueryStatus);
    });
  std::thread lister([] {
    for (int i = 0; i < 200; ++i) (void)ListCounters();
  });
  for (auto& t : ts) t.join();
  lister.join();
  EXPECT_EQ(MgmtCounters[mgmtUIqueryStatus].EventCount.load(), 40000u);

  // After a clear, all 50 entries read zero. The list keeps table order, so an index constant
  // selects its entry, and the non-zero list is empty.
  ClearCounters();
  auto all = ListCounters();
  ASSERT_EQ(all.size(), 50u);
  for (const auto& c : all) EXPECT_EQ(c.EventCount, 0u) << c.CntrName;
  EXPECT_EQ(all[mgmtTunnelProgram].CntrName, "mgmtTunnelProgram");
  EXPECT_TRUE(ListNonZeroCounters().empty());
}

}  // namespace
}  // namespace dplanemgmt
