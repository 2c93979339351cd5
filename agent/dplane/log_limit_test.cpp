#include "dplane/log_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace dplane {
namespace {

TEST(LogLimiter, BurstPerWindowThenReportsWhatWasLeftOut) {
  using Clock = std::chrono::steady_clock;
  const auto window = std::chrono::milliseconds(200);
  // Ten calls in one window; a machine that holds the test up for the whole window starts
  // another, and the round is taken again.
  std::optional<LogLimiter> limit;
  std::vector<uint64_t> got;
  for (int round = 0; round < 20; ++round) {
    limit.emplace(3, window);
    got.clear();
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) got.push_back(limit->Admit());
    if (Clock::now() - start < window) break;
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  uint64_t next = limit->Admit();
  EXPECT_EQ(next, 8u);
  EXPECT_EQ(Suppressed(next), " (7 similar lines suppressed)");
  EXPECT_EQ(Suppressed(1), "");
}

// On a clock of the caller's: the window follows it, and one set back (a wall clock
// corrected) does not hold lines back until it has caught up again.
TEST(LogLimiter, WindowOnTheCallersClock) {
  using std::chrono::seconds;
  LogLimiter limit(2, seconds(60));
  const seconds t0(1700000000);
  struct {
    seconds at;
    uint64_t want;
  } steps[] = {
      // one window
      {t0, 1},
      {t0, 1},
      {t0, 0},
      {t0 + seconds(59), 0},
      // the next, with the two left out
      {t0 + seconds(60), 3},
      {t0 + seconds(61), 1},
      {t0 + seconds(62), 0},
      // set back less than a window: the same one
      {t0 + seconds(30), 0},
      // set back by an hour: a new window
      {t0 - seconds(3600), 3},
  };
  for (const auto& s : steps) EXPECT_EQ(limit.AdmitAt(s.at), s.want) << (s.at - t0).count();
}

}  // namespace
}  // namespace dplane
