// The process wait group: services raise it while they serve, the entry point waits on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class WaitGroup {
 public:
  void Add(int64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // Returns once the count is zero (at once when nothing was raised).
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace util
