/*
 * Keeps the package's shared worker state: a count of running worker threads guarded by g_mu and
 * signalled through g_cv, a scale applied to retry pauses, and one refusal limiter per Refusal
 * kind. StartWorker raises the count before the thread exists, so testing::WaitForWorkers cannot
 * return in the gap before a new thread runs.
 */
#include "login/workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/device/session.h"
#include "dplane/log_limit.h"
#include "login/login.h"
#include "util/log.h"

namespace login {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_running = 0;
std::atomic<double> g_delayScale{1.0};

struct RefusalLimiter : dplane::LogLimiter {
  RefusalLimiter() : dplane::LogLimiter(kRefusalsListedPerMinute, std::chrono::minutes(1)) {}
};
// Indexed by the Refusal value, with kCount as the size, so each kind spends its own per-minute
// budget.
RefusalLimiter g_refusals[static_cast<size_t>(Refusal::kCount)];

}  // namespace

void StartWorker(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_running;
  }
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // Each worker catches its own faults; this keeps a stray one from ending the agent.
      LOG_ERROR("login worker - Recovered from Panic unknown exception");
    }
    std::lock_guard<std::mutex> lk(g_mu);
    --g_running;
    g_cv.notify_all();
  }).detach();
}

// On the session clock, which tests move, like the login's other windows.
uint64_t AdmitRefusal(Refusal kind) {
  return g_refusals[static_cast<size_t>(kind)].AdmitAt(std::chrono::milliseconds(device::NowUnixMs()));
}

std::string LeftOutText(uint64_t admitted) {
  // An AdmitRefusal result of 4 gives " (3 more left out)"; 0 and 1 give "".
  return admitted > 1 ? " (" + std::to_string(admitted - 1) + " more left out)" : "";
}

void SleepRetryDelay(std::chrono::milliseconds d) {
  // With a scale of 0.5 a 2000 ms pause becomes 1000 ms; the scaled duration is cast back to whole
  // milliseconds, truncating.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(d * g_delayScale.load()));
}

namespace testing {

void SetRetryDelayScale(double scale) { g_delayScale.store(scale); }

void WaitForWorkers() {
  std::unique_lock<std::mutex> lk(g_mu);
  g_cv.wait(lk, [] { return g_running == 0; });
}

void Reset() {
  ResetLoginStart();
  ResetLogoutPages();
  for (auto& r : g_refusals) r.Reset();
}

}  // namespace testing

}  // namespace login
