// Placeholder bodies while the session code is being written.
#include <thread>

#include "common/device/device.h"

namespace device {

// Defines the same globals as session.cpp, plus the health-ping ring and the heartbeat counter, so
// only one of the two files can be linked into a binary.
SessionSecret CeaAuthSessionHash;
std::atomic<int64_t> CeaTokenExpTime{0};
HealthpingRing HealthpingRTT;
std::atomic<int64_t> HeartbeatSeqNum{0};

SessionSecret::~SessionSecret() = default;
std::string SessionSecret::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return v_;
}
void SessionSecret::Set(std::string v) {
  std::lock_guard<std::mutex> l(mu_);
  v_ = std::move(v);
}
// Clear stores an empty text through Set, under mu_.
void SessionSecret::Clear() { Set(""); }
// Empty and Equals read a copy through Get, so each takes the lock once and compares outside it;
// Equals uses ordinary string equality.
bool SessionSecret::Empty() const { return Get().empty(); }
bool SessionSecret::Equals(const std::string& c) const { return Get() == c; }
// The fixed text "****" is returned whatever the value, including when it is empty.
std::string SessionSecret::Masked() const { return "****"; }

// The timing setters do nothing, and GetTiming returns a Timing whose NowMs is empty.
void SetTiming(Timing) {}
void ResetTiming() {}
Timing GetTiming() { return {}; }
// The clock always reads 0, so NowUnix and NowUnixMs report the epoch.
int64_t NowUnix() { return 0; }
int64_t NowUnixMs() { return 0; }
// A constant ten seconds, whatever the timing or the option says.
std::chrono::milliseconds HeartbeatPeriod() { return std::chrono::seconds(10); }
std::string NowText() { return ""; }
// DefaultSessionHooks and GetSessionHooks give a set whose members are all empty; calling any of
// them throws std::bad_function_call.
SessionHooks DefaultSessionHooks() { return {}; }
void SetSessionHooks(SessionHooks) {}
void ResetSessionHooks() {}
SessionHooks GetSessionHooks() { return {}; }
void Init() {}

void HealthpingRing::Add(int64_t, int64_t, int64_t) {}
void HealthpingRing::Clear() {}
HealthpingStats HealthpingRing::Stats() const { return {}; }
std::vector<HealthPingInfo> HealthpingRing::Used() const { return {}; }
HealthPingInfo HealthpingRing::Slot(size_t) const { return {}; }
std::vector<HealthPingInfo> HealthpingRecordFetch() { return {}; }
HealthpingStats GetHealthpingStats() { return {}; }
int64_t HealthpingRTTMin() { return 0; }
int64_t HealthpingRTTMax() { return 0; }
int64_t HealthpingRTTAvg() { return 0; }
// Returns a default-constructed reply, so no config reaches the caller.
HeartbeatReply ParseHeartbeatReply(std::string_view) { return {}; }
std::string HeartbeatUrlTemplate(const std::string&, const std::string&) { return ""; }
HealthPing::HealthPing(int64_t id, std::string url) : HbInstanceId_(id), url_(std::move(url)) {}
HealthPing::~HealthPing() = default;
void HealthPing::SendHealthPing(const std::string&, int64_t) {}
void HealthPing::InvokeStopHealthPing() {}
void HealthPing::StartThread() {}
bool HealthPing::WaitIdle(std::chrono::milliseconds) { return true; }
void HealthPing::Loop() {}
// StartHealthPing and HbTracker return null, so a caller gets no tracker to stop or query.
std::shared_ptr<HealthPing> StartHealthPing() { return nullptr; }
void StopHealthPing() {}
std::shared_ptr<HealthPing> HbTracker() { return nullptr; }
bool HeartbeatFlag() { return false; }
// The wait functions report success at once, since nothing here starts a thread.
bool WaitHeartbeatsIdle(std::chrono::milliseconds) { return true; }
bool checkSuspendedState() { return false; }
int64_t LastSuspendedStateChk() { return 0; }
void SetLastSuspendedStateChk(int64_t) {}
TokenTimeLeft GetTimeLeftToRenew() { return {}; }
int64_t HeartbeatBusyLoopCount() { return 0; }
void ResetHeartbeatBusyLoopCount() {}

nlohmann::ordered_json ToJson(const DataPlaneBean&) { return {}; }
// Returns nullopt without writing err, so err keeps whatever it held before the call.
std::optional<CeaRegResp> DecodeCeaRegResp(const std::string&, std::string*) { return std::nullopt; }
DataPlaneBean CreateDataPlabeBeanForReg(const HwSwInv&) { return {}; }
std::optional<CeaRegResp> RegisterCEA() { return std::nullopt; }
void SendDeviceAttach() {}
// The attach start reports a refusal, and no post-login worker is ever seen running.
bool StartSendDeviceAttach() { return false; }
bool PostLoginWorkerRunning() { return false; }
bool WaitPostLoginWorker(std::chrono::milliseconds) { return true; }
void SendDeviceDetach() {}
void UpdateSessionMgmtForLogin() {}
void UpdateSessionMgmtForLogout() {}
nlohmann::ordered_json IpAllocAttrs() { return {}; }
bool V6Disabled() { return false; }

MonitorEthIp::MonitorEthIp() = default;
MonitorEthIp::~MonitorEthIp() = default;
void MonitorEthIp::InvokeStopMonitorEthIpChange() {}
void MonitorEthIp::StartThread() {}
void MonitorEthIp::Loop() {}
void MonitorEthIp::Tick(const std::string&) {}
// Both watcher accessors return null, and PrivateIp is always empty.
std::shared_ptr<MonitorEthIp> MonitorEthIpChange() { return nullptr; }
std::shared_ptr<MonitorEthIp> IpChangeTracker() { return nullptr; }
std::string PrivateIp() { return ""; }
void ForgetPrivateIp() {}

// Returns an empty text, and the login and logout triggers below do nothing.
std::string CleanUpAfterLogout() { return ""; }
void CheckAutoLoginPostReboot() {}
void InitiateAutoLogin() {}
void TriggerConnectLogout() {}
void TriggerDirectLogout() {}
void InitMalwareMplane() {}
bool MalwarePublisherRunning() { return false; }
size_t MalwarePending() { return 0; }
void PeriodicDeviceAttach() {}
// The session generation stays 0.
uint64_t SessionGeneration() { return 0; }

}  // namespace device
