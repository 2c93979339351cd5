// Log lines that can repeat at packet rate (forged frames, a full flow table, a failing TUN)
// go through a LogLimiter per call site: a few lines per window reach the log, the rest are
// only counted, and the next line that gets through says how many were left out. The
// counters of the data plane still count every occurrence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace dplane {

class LogLimiter {
 public:
  explicit LogLimiter(int burst = 5, std::chrono::nanoseconds window = std::chrono::seconds(10))
      : burst_(burst), window_(window.count()) {}

  // Starts afresh, as if nothing had been admitted (tests).
  void Reset() {
    start_.store(INT64_MIN / 2, std::memory_order_relaxed);
    used_.store(0, std::memory_order_relaxed);
    left_.store(0, std::memory_order_relaxed);
  }

  // 0 when this occurrence stays out of the log; otherwise 1 + the occurrences left out
  // since the last line that got through.
  uint64_t Admit() { return AdmitAt(std::chrono::steady_clock::now().time_since_epoch()); }

  // Admit, at the time at of a clock of the caller's (an injectable one, in reach of its
  // epoch: up to the year 2262 for Unix time). A clock set back by a window or more starts a
  // new window, so that lines are never held back for longer than one.
  uint64_t AdmitAt(std::chrono::nanoseconds at) {
    const int64_t now = at.count();
    int64_t start = start_.load(std::memory_order_relaxed);
    const int64_t since = now - start;
    if ((since >= window_ || since <= -window_) &&
        start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
      used_.store(0, std::memory_order_relaxed);
    }
    if (used_.fetch_add(1, std::memory_order_relaxed) >= burst_) {
      left_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    return 1 + left_.exchange(0, std::memory_order_relaxed);
  }

 private:
  const int64_t burst_;
  const int64_t window_;
  std::atomic<int64_t> start_{INT64_MIN / 2};
  std::atomic<int64_t> used_{0};
  std::atomic<uint64_t> left_{0};
};

// What a line that got through adds when others were left out before it.
inline std::string Suppressed(uint64_t admitted) {
  return admitted > 1 ? " (" + std::to_string(admitted - 1) + " similar lines suppressed)" : std::string();
}

}  // namespace dplane
