// Session state of the enrollment code: the session token, its expiry, the clock and the
// intervals every timer of the session reads, and the seams through which the session
// reaches the cloud and the data plane (bound to the real ones; unit tests bind fakes).
//
// The token is a secret: it is held behind a lock, never streamed or formatted (the class
// has no output operator), compared in constant time, wiped when replaced and, while held,
// masked in every line the agent writes (util/secrets.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/cloud.h"
#include "util/secrets.h"

namespace device {

// A secret text shared between threads. Get returns a copy for the one request that
// needs it; what a log line may show is Masked().
class SessionSecret {
 public:
  SessionSecret() = default;
  SessionSecret(const SessionSecret&) = delete;
  SessionSecret& operator=(const SessionSecret&) = delete;
  ~SessionSecret();

  std::string Get() const;
  void Set(std::string v);
  void Clear();
  bool Empty() const;
  // Constant-time comparison with a candidate.
  bool Equals(const std::string& candidate) const;
  // The masked form for log lines (never the value).
  std::string Masked() const;

 private:
  mutable std::mutex mu_;
  std::string v_;
  util::SecretRegistration masked_;  // of v_; guarded by mu_
};

// The session token of the logged-in user, sent as the session header with every cloud
// request of a session. Set by the login callback, cleared by nobody but a new login.
extern SessionSecret CeaAuthSessionHash;

// Expiry of the session token in Unix seconds (0: unknown), set by the login callback.
extern std::atomic<int64_t> CeaTokenExpTime;

// Clock and intervals of every session timer. Production uses the system clock and the
// fixed periods; tests shorten the periods and move the clock.
struct Timing {
  // Current time in Unix milliseconds.
  std::function<int64_t()> NowMs;
  // Heartbeat period; zero means util::HeartbeatIntervalSeconds.
  std::chrono::milliseconds HeartbeatInterval{0};
  // Private-IP watcher period.
  std::chrono::milliseconds IpWatchInterval{std::chrono::seconds(5)};
  // Scale-test attach loop period.
  std::chrono::milliseconds ScaleTestInterval{std::chrono::seconds(50)};
  // Malware publisher period; zero means the heartbeat period at the publisher's start.
  std::chrono::milliseconds MalwareInterval{0};
  // First and longest pause between attempts of the malware publisher to deliver an event.
  std::chrono::milliseconds MalwareRetryMin{std::chrono::seconds(1)};
  std::chrono::milliseconds MalwareRetryMax{std::chrono::seconds(60)};
};
// Replaces the timing (fields left empty take the defaults above) / restores the defaults.
void SetTiming(Timing t);
void ResetTiming();
Timing GetTiming();
// Now in Unix seconds and milliseconds through the injected clock.
int64_t NowUnix();
int64_t NowUnixMs();
// The heartbeat period in effect.
std::chrono::milliseconds HeartbeatPeriod();
// Local time of the injected clock in the layout "Mon, 02 Jan 2006 15:04:05 MST".
std::string NowText();

// How the session reaches the cloud, the data plane and the OS. The defaults call
// util::PostData / util::PutData, dplanemgmt::HandlePolicyMsg and the dplane functions.
struct SessionHooks {
  using Request =
      std::function<util::HttpResult(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json&)>;
  Request PostData;
  Request PutData;
  std::function<std::string(const std::string& config, const std::string& seqNum)> HandlePolicyMsg;
  std::function<void(const std::string& tepIp)> CreateTunTap;
  std::function<void()> DeleteTunTap;
  std::function<void(const std::string& servers, const std::string& cluster, uint64_t nodeId,
                     const std::string& sourceIp)>
      StartStunClient;
  std::function<bool()> CleanupDplaneAll;
  std::function<bool(int enable, int32_t tunnelIdx)> RedirectSaaSTraffic;
  // Refreshes the geolocation and copies it into the device record.
  std::function<void()> ReinitGeoLocAtLogin;
  // The IPv4 addresses of the host's interfaces, bare, leaving out the agent's own TUN.
  std::function<std::vector<std::string>()> HostAddresses;
  // Keeps the cloud platform's addresses reachable through the underlay for the session.
  std::function<void()> PinCloudHostRoutes;
  // Looks after the TUN interface of the session (see dplane::TunCheck).
  std::function<int()> CheckTunTap;
};
// The real bindings.
SessionHooks DefaultSessionHooks();
// Binds hooks (empty members take the real ones) / restores the real ones.
void SetSessionHooks(SessionHooks h);
void ResetSessionHooks();
SessionHooks GetSessionHooks();

// Package start-up, before the entry point: the clean-up semaphore.
void Init();

}  // namespace device
