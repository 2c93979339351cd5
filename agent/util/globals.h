// Process-wide values of the core services that other packages read and write.
// Values written only during start-up (before other threads run) are plain atomics
// anyway, so a late reader never races; texts that change at run time sit behind
// a mutex and are read as copies.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace util {

// The agent's version, shown by the command line and the local API.
inline constexpr const char* CeaVersion = "1.2.0";

// A text shared between threads: Get returns a copy, Set replaces it whole.
class SharedString {
 public:
  SharedString() = default;
  SharedString(const SharedString&) = delete;
  SharedString& operator=(const SharedString&) = delete;

  std::string Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Cloud base URL: scheme, "://", host and optional port. Set from the command line or
// the properties file at start-up, changed later by the preferences API.
extern SharedString CcpBaseUrl;

// Heartbeat period in seconds (option hbInterval, kept within HeartbeatSecondsInRange).
extern std::atomic<int64_t> HeartbeatIntervalSeconds;

// A heartbeat period taken from outside, brought into [10 s, 1 day]: a longer one would
// overflow the clock arithmetic of the scheduler, which would then send without pause.
inline constexpr int64_t HeartbeatSecondsInRange(int64_t seconds) { return std::clamp<int64_t>(seconds, 10, 86400); }

// Scale-test mode (positional word "scaleTest") and its auto-login user.
extern std::atomic<bool> ScaleTest;
extern SharedString ScaleUser;

// Set while the logout clean-up runs.
extern std::atomic<bool> LogoutInProgress;
// Set while a user session is attached.
extern std::atomic<bool> CeaIsLoggedIn;
// The session token's expiry in Unix seconds.
extern std::atomic<int64_t> SessionExpiryEpoc;

// Connectivity text: "Login in Progress", "Logout in Progress", "Connected", "Disconnected" or empty.
extern SharedString ConnectivityState;

// Application data directory and log directory, set when first created.
extern SharedString CvcConfDir;
extern SharedString LogDir;

}  // namespace util
