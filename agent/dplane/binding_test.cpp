#include "dplane/binding.h"

#include <gtest/gtest.h>

#include <string>

namespace dplane {
namespace {

std::string Server(int i) { return "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// Each TLS tunnel the cloud adds can name a new server, and a removed server's counter is kept
// for its return: the counters of servers no longer configured stay bounded, the oldest going
// first, while those of configured servers are never dropped.
TEST(BindingClient, CountersOfRemovedServersStayBounded) {
  Client c;
  c.SetServerIpList("10.0.0.1,10.0.0.2");
  EXPECT_EQ(c.genTransactionId("10.0.0.1"), 1u);
  EXPECT_EQ(c.genTransactionId("10.0.0.2"), 1u);
  const int added = static_cast<int>(kRetiredCountersKept) + 300;
  for (int i = 0; i < added; ++i) {
    EXPECT_EQ(c.genTransactionId(Server(i)), 1u);
    // The first server comes back now and then: being used keeps it among the newest.
    if (i % 100 == 99) {
      EXPECT_GT(c.genTransactionId(Server(0)), 1u);
    }
    ASSERT_LE(c.TransactionCounters(), 2 + kRetiredCountersKept);
  }
  EXPECT_EQ(c.TransactionCounters(), 2 + kRetiredCountersKept);
  // The configured servers' counters go on.
  EXPECT_EQ(c.genTransactionId("10.0.0.1"), 2u);
  EXPECT_EQ(c.genTransactionId("10.0.0.2"), 2u);
  // The newest retired counters are kept; the oldest were forgotten and start again.
  EXPECT_EQ(c.genTransactionId(Server(0)), 7u);
  EXPECT_EQ(c.genTransactionId(Server(added - 1)), 2u);
  EXPECT_EQ(c.genTransactionId(Server(1)), 1u);
  EXPECT_EQ(c.TransactionCounters(), 2 + kRetiredCountersKept);
}

}  // namespace
}  // namespace dplane
