#include "dplane/log_limit.h"

#include <gtest/gtest.h>

#include <thread>

namespace dplane {
namespace {

TEST(LogLimiter, BurstPerWindowThenReportsWhatWasLeftOut) {
  LogLimiter limit(3, std::chrono::milliseconds(200));
  std::vector<uint64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(limit.Admit());
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  uint64_t next = limit.Admit();
  EXPECT_EQ(next, 8u);
  EXPECT_EQ(Suppressed(next), " (7 similar lines suppressed)");
  EXPECT_EQ(Suppressed(1), "");
}

}  // namespace
}  // namespace dplane
