// Helpers shared by the session code's own files (not part of the package interface).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/device/session.h"

namespace device::detail {

// A thread with a stop signal: the body waits on the signal between its rounds. Stop closes
// the signal once and joins the thread, unless it runs on that thread (then it detaches).
class LoopThread {
 public:
  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { Stop(); }

  // Starts body unless stopped or already started.
  void Start(std::function<void()> body) {
    std::lock_guard<std::mutex> l(mu_);
    if (done_ || t_.joinable()) return;
    t_ = std::thread(std::move(body));
  }
  // Waits until the deadline or the stop; true once stopped.
  bool WaitStop(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, until, [this] { return done_; });
  }
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      t = std::move(t_);
    }
    cv_.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// When a periodic ticker whose tick was due at `due` fires next, seen at `now` (at or after
// due): late ticks collapse into the one being taken, and the ticker keeps its phase, so the
// next tick is the first multiple of the period after now, never now + period.
inline std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration period) {
  if (period <= std::chrono::steady_clock::duration::zero()) return now;
  if (now < due) return due + period;
  return due + (((now - due) / period) + 1) * period;
}

// A copy of the bound hooks (taken once per operation).
SessionHooks Hooks();

// Runs fn on a new thread that nobody joins; the thread is counted so that tests and
// teardown can wait until every such thread has ended. What fn uses must live for the
// process (globals) or be held by fn itself.
void Spawn(std::function<void()> fn);
// Waits until no spawned thread runs; false on time-out.
bool WaitSpawned(std::chrono::milliseconds limit);

// A logout clean-up started since the generation was read.
uint64_t Generation();
void BumpGeneration();

// Starts the post-login worker for the session of generation gen; false when refused
// (a worker runs, or a logout is in progress).
bool StartPostLoginWorker(uint64_t gen);

// Runs fn, turning an unexpected fault into the two log lines of the convention
// ("<func>() - Recovered from Panic <what>", "Execution resumed."). True when fn finished.
bool Guard(const char* func, const std::function<void()>& fn, std::string* what = nullptr);

// Allows or stops heartbeats without a scheduler (tests).
void SetHeartbeatFlag(bool on);

// One drain of the malware publisher; the pause until a retry is due (0: none).
std::chrono::milliseconds MalwareDrainOnce();
// Forgets undelivered events and any retry pause (tests).
void ClearMalwarePending();

// The stop time of the restart check: an integer with an optional base prefix.
bool ParseSignalTime(const std::string& s, int64_t* out);

// The device record's JSON with its session fields masked, for log lines.
std::string RecordForLog(bool indent);

}  // namespace device::detail
