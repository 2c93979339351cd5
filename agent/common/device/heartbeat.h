// The heartbeat: one scheduler per attach, which sends a PUT to the cloud platform every
// heartbeat period, measures its round trip and hands configuration carried by the reply
// to the control-message handler.
//
// Threads: the caller of StartHealthPing sends the first heartbeat; then one scheduler
// thread per scheduler (owned by its HealthPing, joined by the stop unless the stop runs
// on a heartbeat of that scheduler) and one short-lived thread per heartbeat, which holds
// its scheduler alive while it runs. Two heartbeats of one scheduler never overlap.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace device {

namespace detail {
class LoopThread;
}

// One heartbeat sample; Timestamp 0 marks an empty slot.
struct HealthPingInfo {
  int64_t Timestamp = 0;  // Unix seconds when sent
  int64_t SeqNum = 0;
  int64_t RttMsec = 0;
  bool operator==(const HealthPingInfo&) const = default;
};

inline constexpr size_t kHealthpingRingSize = 500;
// Seconds between two heartbeat attempts above which the machine is taken to have slept.
inline constexpr int64_t kMaxHeartbeatGapSec = 575;
// Seconds before the token's expiry from which a renewal is due.
inline constexpr int64_t kTokenRenewWindowSec = 600;

// Round-trip statistics of the current session, milliseconds or counts.
struct HealthpingStats {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Avg = 0;
  int64_t Sum = 0;
  int64_t Cntr = 0;
};

// The ring of the last 500 samples and the statistics, under one lock.
class HealthpingRing {
 public:
  // Adds one round trip: statistics first, then the slot of seqNum modulo 500.
  void Add(int64_t sentUnix, int64_t seqNum, int64_t rttMs);
  void Clear();
  HealthpingStats Stats() const;
  // The used slots in slot order 0..499 (not time order).
  std::vector<HealthPingInfo> Used() const;
  HealthPingInfo Slot(size_t i) const;

 private:
  mutable std::mutex mu_;
  std::array<HealthPingInfo, kHealthpingRingSize> ring_{};
  HealthpingStats st_;
};

// The process-wide ring (the shell reads it).
extern HealthpingRing HealthpingRTT;
// The shell's view: the used slots of the ring, in slot order.
std::vector<HealthPingInfo> HealthpingRecordFetch();
HealthpingStats GetHealthpingStats();
int64_t HealthpingRTTMin();
int64_t HealthpingRTTMax();
int64_t HealthpingRTTAvg();

// The heartbeat's sequence number: incremented before every request, never reset.
extern std::atomic<int64_t> HeartbeatSeqNum;

// A heartbeat reply body taken apart: "seqNum=<n>>|<<configuration>".
struct HeartbeatReply {
  std::string SeqNum = "0";  // the echoed number, "0" when the reply carries none
  bool HasSeqNum = false;
  std::string Config;        // the configuration text
  bool ExitRetry() const { return Config == "EXIT_RETRY"; }
  // A configuration array for the control-message handler (more than 2 characters).
  bool HasConfig() const { return !ExitRetry() && Config.size() > 2; }
};
HeartbeatReply ParseHeartbeatReply(std::string_view body);

// The heartbeat URL of a scheduler; "<REQ_SEQ_NUM>" stands for the sequence number.
std::string HeartbeatUrlTemplate(const std::string& baseUrl, const std::string& nodeId);

class HealthPing : public std::enable_shared_from_this<HealthPing> {
 public:
  explicit HealthPing(int64_t instanceId, std::string url);
  ~HealthPing();
  HealthPing(const HealthPing&) = delete;
  HealthPing& operator=(const HealthPing&) = delete;

  // One heartbeat of this scheduler.
  void SendHealthPing(const std::string& healthPingUrl, int64_t invokedInstanceId);
  // Stops this scheduler; safe to repeat and from any thread.
  void InvokeStopHealthPing();
  bool Active() const { return active_.load(); }
  int64_t HbInstanceId() const { return HbInstanceId_; }
  const std::string& Url() const { return url_; }
  // Starts the scheduler thread (StartHealthPing does it after the first heartbeat).
  void StartThread();
  // Waits until no heartbeat of this scheduler runs (tests, teardown).
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Loop();

  const int64_t HbInstanceId_;
  const std::string url_;
  // The ticker runs from the scheduler's creation, before its first heartbeat is sent.
  const std::chrono::steady_clock::time_point tickerStart_;
  std::atomic<bool> active_{true};
  std::atomic<bool> pingInProgress_{false};
  std::unique_ptr<detail::LoopThread> loop_;  // the scheduler thread and its stop signal
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;  // heartbeats of this scheduler running, guarded by mu_
};

// New scheduler, first heartbeat on the calling thread, scheduler thread; null after an
// unexpected fault. The scheduler is reachable by StopHealthPing before the first
// heartbeat goes out, so a 401 reply to it stops this very scheduler.
std::shared_ptr<HealthPing> StartHealthPing();
// Stops heartbeats and clears the statistics.
void StopHealthPing();
// The current scheduler (null before the first); it stays after a stop, inactive.
std::shared_ptr<HealthPing> HbTracker();
// Heartbeats may be sent and their replies processed.
bool HeartbeatFlag();
// Waits until no heartbeat of any scheduler runs; false on time-out.
bool WaitHeartbeatsIdle(std::chrono::milliseconds limit);

// The 575 s test; true when it started the forced logout.
bool checkSuspendedState();
// When the previous heartbeat attempt ended (Unix seconds, 0 when a scheduler starts).
int64_t LastSuspendedStateChk();
void SetLastSuspendedStateChk(int64_t unixSec);

struct TokenTimeLeft {
  bool tokenActive = false;
  bool reqRenew = false;
  int64_t remainingTime = 0;
};
// The expiry test against CeaTokenExpTime.
TokenTimeLeft GetTimeLeftToRenew();

// 401 replies in a row.
int64_t HeartbeatBusyLoopCount();
void ResetHeartbeatBusyLoopCount();

}  // namespace device
