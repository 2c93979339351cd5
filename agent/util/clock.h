// The wall clock the core services read (log time stamps, log rotation, message times).
// Tests swap it for a fake; production never changes it.
#pragma once

#include <atomic>
#include <chrono>

namespace util {

using ClockFn = std::chrono::system_clock::time_point (*)();

namespace clockdetail {
inline std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }
inline std::atomic<ClockFn> g_clock{&SystemNow};
}  // namespace clockdetail

inline std::chrono::system_clock::time_point Now() {
  return clockdetail::g_clock.load(std::memory_order_relaxed)();
}
// nullptr restores the system clock.
inline void SetClock(ClockFn fn) {
  clockdetail::g_clock.store(fn ? fn : &clockdetail::SystemNow, std::memory_order_relaxed);
}

}  // namespace util
