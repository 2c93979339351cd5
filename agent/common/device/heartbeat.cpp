#include "common/device/heartbeat.h"

#include <malloc.h>

#include <ctime>
#include <utility>

#include "common/device/inventory.h"
#include "common/device/logout.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/logininfo.h"
#include "util/cloud.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/utils.h"

namespace device {

HealthpingRing HealthpingRTT;
std::atomic<int64_t> HeartbeatSeqNum{0};

namespace {

std::mutex g_trackerMu;
std::shared_ptr<HealthPing> g_hbTracker;  // guarded by g_trackerMu
std::atomic<int64_t> g_hpInstanceID{0};
std::atomic<bool> g_heartbeatFlag{false};
// A stop turns the flag off under this lock, and an answered heartbeat checks it and records
// its round trip and the alive flag under it: nothing answered before a stop shows after it.
std::mutex g_replyMu;
std::atomic<int64_t> g_lastSuspendedStateChk{0};
std::atomic<int64_t> g_busyLoop{0};
std::atomic<bool> g_trimDue{false};  // a configuration was applied since the last trim

// Heartbeats running in any scheduler.
std::mutex g_inflightMu;
std::condition_variable g_inflightCv;
int g_inflight = 0;

constexpr const char* kSeqPlaceholder = "<REQ_SEQ_NUM>";
// What a user message or log line shows of the sequence number a reply echoes (the cloud's
// text: a number has a few digits).
constexpr size_t kMaxSeqText = 64;
// What a log line shows of a reply's status line: its reason text is the cloud's, and a
// failing cloud is logged at every heartbeat.
constexpr size_t kMaxStatusText = 128;

std::string LocalDateTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

// ---- ring and statistics ----

void HealthpingRing::Add(int64_t sentUnix, int64_t seqNum, int64_t rttMs) {
  std::lock_guard<std::mutex> l(mu_);
  if (st_.Cntr == 0) st_.Min = st_.Max = st_.Avg = rttMs;
  ++st_.Cntr;
  if (rttMs < st_.Min) st_.Min = rttMs;
  if (rttMs > st_.Max) st_.Max = rttMs;
  st_.Sum += rttMs;
  st_.Avg = st_.Sum / st_.Cntr;
  size_t slot = static_cast<size_t>(((seqNum % 500) + 500) % 500);
  ring_[slot] = HealthPingInfo{sentUnix, seqNum, rttMs};
}

void HealthpingRing::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  ring_.fill(HealthPingInfo{});
  st_ = HealthpingStats{};
}

HealthpingStats HealthpingRing::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  return st_;
}

std::vector<HealthPingInfo> HealthpingRing::Used() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<HealthPingInfo> out;
  for (const auto& s : ring_)
    if (s.Timestamp != 0) out.push_back(s);
  return out;
}

HealthPingInfo HealthpingRing::Slot(size_t i) const {
  std::lock_guard<std::mutex> l(mu_);
  return i < ring_.size() ? ring_[i] : HealthPingInfo{};
}

std::vector<HealthPingInfo> HealthpingRecordFetch() { return HealthpingRTT.Used(); }
HealthpingStats GetHealthpingStats() { return HealthpingRTT.Stats(); }
int64_t HealthpingRTTMin() { return HealthpingRTT.Stats().Min; }
int64_t HealthpingRTTMax() { return HealthpingRTT.Stats().Max; }
int64_t HealthpingRTTAvg() { return HealthpingRTT.Stats().Avg; }

std::string HeartbeatUrlTemplate(const std::string& baseUrl, const std::string& nodeId) {
  return baseUrl + "/ceasvc/heartbeat?nodeId=" + nodeId + "&seqNum=" + kSeqPlaceholder;
}

// ---- time checks ----

int64_t LastSuspendedStateChk() { return g_lastSuspendedStateChk.load(); }
void SetLastSuspendedStateChk(int64_t unixSec) { g_lastSuspendedStateChk.store(unixSec); }
int64_t HeartbeatBusyLoopCount() { return g_busyLoop.load(); }
void ResetHeartbeatBusyLoopCount() { g_busyLoop.store(0); }
bool HeartbeatFlag() { return g_heartbeatFlag.load(); }
void detail::SetHeartbeatFlag(bool on) { g_heartbeatFlag.store(on); }

bool checkSuspendedState() {
  int64_t last = g_lastSuspendedStateChk.load();
  if (last == 0) return false;
  int64_t now = NowUnix();
  int64_t diff = now - last;
  if (util::log::Enabled(util::LogLevel::Trace)) {
    LOG_TRACEF("Suspended-state check: now=%d last=%d diff=%d", now, last, diff);
    util::P("Suspended-state check: now=", now, "last=", last, "diff=", diff);
  }
  if (diff <= kMaxHeartbeatGapSec) return false;
  util::InsertMessage("Heartbeat inactive duration exceeded");
  LOG_WARN("Heartbeat inactive duration exceeded. Terminating login session");
  detail::Spawn([] {
    LOG_INFO("Trigger direct logout from browser");
    TriggerDirectLogout();
  });
  return true;
}

TokenTimeLeft GetTimeLeftToRenew() {
  // Wide arithmetic: the expiry comes with the login data and may lie near the integer limits.
  const __int128 now = NowUnix();
  const __int128 exp = CeaTokenExpTime.load();
  const __int128 left = exp - now;
  const int64_t remaining = left > INT64_MAX ? INT64_MAX : static_cast<int64_t>(left);
  if (now < exp - kTokenRenewWindowSec) return {true, false, remaining};
  if (now < exp) return {true, true, remaining};
  return {false, true, 0};
}

// ---- scheduler ----

HealthPing::HealthPing(int64_t instanceId, std::string url)
    : HbInstanceId_(instanceId),
      url_(std::move(url)),
      tickerStart_(std::chrono::steady_clock::now()),
      loop_(std::make_unique<detail::LoopThread>()) {}

HealthPing::~HealthPing() { loop_->Stop(); }

void HealthPing::StartThread() {
  loop_->Start([this] { Loop(); });
}

void HealthPing::Loop() {
  LOG_INFOF("Started heartbeat timer InstanceID=%d", HbInstanceId_);
  try {
    const auto period = HeartbeatPeriod();
    // Due one period after the scheduler was made, however long the first heartbeat took.
    auto next = tickerStart_ + period;
    while (!loop_->WaitStop(next)) {
      next = detail::NextTick(next, std::chrono::steady_clock::now(), period);
      LOG_DEBUGF("Ready for healthping (InstanceID %d, hbChan-P=%v) %v", HbInstanceId_, static_cast<const void*>(this),
                 NowUnix());
      // The heartbeat keeps its scheduler alive; the reference moves into it, so the last one
      // is never dropped on this thread.
      if (auto self = weak_from_this().lock()) {
        std::string url = url_;
        int64_t id = HbInstanceId_;
        detail::Spawn([self = std::move(self), url, id] { self->SendHealthPing(url, id); });
      }
    }
  } catch (const std::exception& e) {
    LOG_ERRORF("InstanceId(%d) HealthPingInstanceLooper - Recovered from Panic %v", HbInstanceId_, e.what());
    LOG_INFOF("Execution resumed. hb-channel-P=%v", static_cast<const void*>(this));
    return;
  }
  util::P("Heartbeats Stopped - InstanceID=", HbInstanceId_);
  LOG_INFOF("Heartbeats Stopped - InstanceID=%d hbChan-P=%v", HbInstanceId_, static_cast<const void*>(this));
  util::InsertMessage("Heartbeats Stopped");
  dplanemgmt::LoginInfoRest.SetHeartBeat(false);
  LOG_INFOF("Returning from Heartbeat Loop .. InvkInstId %d, currInstId %d", HbInstanceId_, g_hpInstanceID.load());
}

void HealthPing::InvokeStopHealthPing() {
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() In Invoke", HbInstanceId_);
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() scheduler-Ticker is OK", HbInstanceId_);
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() After Ticker Stop. hbChannel-P=%v", HbInstanceId_,
            static_cast<const void*>(this));
  // The scheduler thread only waits and spawns, so joining it never waits on a heartbeat.
  loop_->Stop();
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() After sending EOF to channel", HbInstanceId_);
  active_.store(false);
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() Scheduler set to Inactive", HbInstanceId_);
  LOG_INFOF("InstID=%d, InvokeStopHealthPing() End of call", HbInstanceId_);
}

bool HealthPing::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [this] { return inFlight_ == 0; });
}

void HealthPing::SendHealthPing(const std::string& healthPingUrl, int64_t invokedId) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++inFlight_;
  }
  {
    std::lock_guard<std::mutex> l(g_inflightMu);
    ++g_inflight;
  }
  struct Count {
    HealthPing* hp;
    ~Count() {
      {
        std::lock_guard<std::mutex> l(hp->mu_);
        --hp->inFlight_;
      }
      hp->cv_.notify_all();
      std::lock_guard<std::mutex> l(g_inflightMu);
      --g_inflight;
      g_inflightCv.notify_all();
    }
  } count{this};

  const int64_t curId = g_hpInstanceID.load();
  LOG_INFOF("Send Heartbeat called InvkInstId %d, currInstId %d", invokedId, curId);
  if (pingInProgress_.exchange(true)) {
    LOG_WARNF("SendHealthPing() - Healthping req in progress. Skipping (InvokedInstId %d, curInstId %d)", invokedId,
              curId);
    return;
  }
  struct End {
    HealthPing* hp;
    ~End() {
      g_lastSuspendedStateChk.store(NowUnix());
      hp->pingInProgress_.store(false);
    }
  } end{this};

  try {
    if (!g_heartbeatFlag.load()) {
      LOG_INFOF("Heartbeat stop is in effect.. InvkInstId %d, currInstId %d", invokedId, curId);
      return;
    }
    if (g_trimDue.exchange(false)) ::malloc_trim(0);
    LOG_TRACE("Begin send hearbeat..");
    {
      int64_t now = NowUnix(), last = g_lastSuspendedStateChk.load();
      LOG_TRACEF("now=%d lastSuspendedStateChk=%d diff=%d", now, last, now - last);
    }
    if (checkSuspendedState()) return;
    if (!GetTimeLeftToRenew().tokenActive) {
      util::InsertMessage("Login session has expired");
      LOG_WARN("Login session has expired");
    }

    const int64_t seq = HeartbeatSeqNum.fetch_add(1) + 1;
    const std::string seqS = std::to_string(seq);
    const std::string nodeId = DevProfile.Core().NodeId;
    LOG_INFOF("Sending health ping nodeId=%s, reqSeqNum=%s, SESHASH=%s", nodeId, seqS, CeaAuthSessionHash.Masked());

    const int64_t sent = NowUnix();
    const int64_t startMs = NowUnixMs();
    std::string url = healthPingUrl;
    if (size_t at = url.find(kSeqPlaceholder); at != std::string::npos)
      url.replace(at, std::string_view(kSeqPlaceholder).size(), seqS);
    nlohmann::ordered_json body;
    body["seqNum"] = seqS;
    // The heartbeat counts as alive only once the cloud has answered one.
    const SessionHooks hooks = detail::Hooks();
    util::HttpResult res = hooks.PutData(url, CeaAuthSessionHash.Get(), body);
    const int64_t rtt = NowUnixMs() - startMs;

    if (!res.ok()) {
      dplanemgmt::LoginInfoRest.SetHeartBeat(false);
      LOG_ERRORF("Health ping FAILED nodeId=%s, reqSeqNum=%s, RTT=%d mls, err=%v, resp=%s", nodeId, seqS, rtt,
                 res.error, util::BodyForLog(res.body));
      return;
    }
    HeartbeatReply reply = ParseHeartbeatReply(res.body);
    if (reply.HasSeqNum && reply.SeqNum != seqS)
      LOG_WARNF("ReqSeqNum %s not-equal to ResponseSeqNum %s", seqS, util::OneLine(reply.SeqNum, kMaxSeqText));
    if (rtt > 1000) LOG_INFOF("SeqNum=%s, Heartbeat RTT is %d mls", seqS, rtt);

    const int status = res.resp.StatusCode;
    bool stopped;
    {
      std::lock_guard<std::mutex> l(g_replyMu);
      stopped = !g_heartbeatFlag.load() || util::LogoutInProgress.load();
      if (stopped) {
        dplanemgmt::LoginInfoRest.SetHeartBeat(false);
      } else {
        dplanemgmt::CntrIncrement(dplanemgmt::mgmtHealthPingSent);
        HealthpingRTT.Add(sent, seq, rtt);
        if (status == 200) dplanemgmt::LoginInfoRest.SetHeartBeat(true);
      }
    }
    if (stopped) {
      LOG_INFOF("Heartbeat response (seqNum=%s) will not be processed as STOP request is in effect", seqS);
      return;
    }

    // A failing cloud may echo the request, token and all, or send megabytes.
    if (status != 200)
      LOG_INFOF("SeqNum=%s, Res=%v, body=%s, err=%v", seqS, util::OneLine(res.resp.Status, kMaxStatusText),
                util::BodyForLog(res.body), res.error);

    if (status == 401) {
      int64_t busy = g_busyLoop.fetch_add(1) + 1;
      if (busy > 1) LOG_INFOF("SeqNum=%s Busy loop count %d", seqS, busy);
      LOG_TRACEF("SeqNum=%s, In Heartbeat Response 401", seqS);
      if (checkSuspendedState()) return;
      util::InsertMessage("Unauthorized resp from cCP for heartbeat SeqNum=" +
                          util::OneLine(reply.SeqNum, kMaxSeqText));
      LOG_ERRORF("SeqNum=%s, Got 401 Unauthorized from casvc", seqS);
      LOG_INFOF("SeqNum=%s, Time Heartbeat was sent %s", seqS, LocalDateTime(sent));
      util::InsertMessage("Login session terminted in auth-service");
      g_heartbeatFlag.store(false);
      dplanemgmt::CntrIncrement(dplanemgmt::MgmtHealthPingRespUnauthorized);
      if (CleanUpAfterLogout() == "busy") LOG_INFOF("SeqNum=%s, 401-Handler:-  Cleanup already in progress", seqS);
      dplanemgmt::LoginInfoRest.SetHeartBeat(false);
      return;
    }
    if (status == 200) {
      g_busyLoop.store(0);
      dplanemgmt::CntrIncrement(dplanemgmt::MgmtHealthPingACK);
      if (reply.ExitRetry()) {
        dplanemgmt::CntrIncrement(dplanemgmt::mgmtHealthPingNAK);
        util::InsertMessage("cCP services are partially unavailable");
        LOG_WARNF("SeqNum=%s, Not all cCP services are available. May be in the middle of a restart!", seqS);
        return;
      }
      if (reply.HasConfig()) {
        dplanemgmt::CntrIncrement(dplanemgmt::MgmtHealthPingACKWithConfigs);
        util::InsertMessage("Received configurations from cCP for SeqNum=" + seqS);
        LOG_DEBUGF("SeqNum=%s, configuration %s", seqS, dplanemgmt::MaskedConfigText(reply.Config));
        hooks.HandlePolicyMsg(reply.Config, seqS);
        // Applying a configuration leaves memory free but held by the allocator: what decoding
        // it took in this thread's arena, and the arenas of tunnel threads that ended. Once
        // this heartbeat's copies are gone too, the free pages of all arenas go back to the
        // system (a few milliseconds, and configurations are rare).
        reply = HeartbeatReply{};
        res = util::HttpResult{};
        ::malloc_trim(0);
        // What this thread still holds is freed when it ends: the next heartbeat trims again.
        g_trimDue.store(true);
      }
      return;
    }
    dplanemgmt::CntrIncrement(dplanemgmt::mgmtHealthPingNAK);
    LOG_ERRORF("SeqNum=%s, Got %s response from ceasvc", seqS, util::OneLine(res.resp.Status, kMaxStatusText));
    dplanemgmt::LoginInfoRest.SetHeartBeat(false);
  } catch (const std::exception& e) {
    LOG_ERRORF("SendHealthPing() - Recovered from Panic (InvokedInstanceId %d, currInstId %d) %v", invokedId, curId,
               e.what());
    LOG_INFO("Execution resumed.");
  } catch (...) {
    LOG_ERRORF("SendHealthPing() - Recovered from Panic (InvokedInstanceId %d, currInstId %d) %v", invokedId, curId,
               "unknown fault");
    LOG_INFO("Execution resumed.");
  }
}

std::shared_ptr<HealthPing> StartHealthPing() {
  const int64_t id = g_hpInstanceID.fetch_add(1) + 1;
  g_heartbeatFlag.store(true);
  LOG_INFOF("Entering StartHealthPing() with new InstanceID=%d", id);
  g_lastSuspendedStateChk.store(0);
  try {
    std::string url = HeartbeatUrlTemplate(util::CcpBaseUrl.Get(), DevProfile.Core().NodeId);
    LOG_INFOF("About to create new channel for heartbeat scheduler InstanceID=%d", id);
    auto hp = std::make_shared<HealthPing>(id, url);
    LOG_INFOF("New channel created for heartbeat scheduler new-P=%v InstanceID=%d", static_cast<const void*>(hp.get()),
              id);
    std::shared_ptr<HealthPing> old;
    {
      // Reachable by the stop before the first heartbeat, so a 401 to it stops it.
      std::lock_guard<std::mutex> l(g_trackerMu);
      old = std::exchange(g_hbTracker, hp);
    }
    // A scheduler nobody can reach any more would tick for ever.
    if (old && old->Active()) old->InvokeStopHealthPing();
    // The ticker runs from here: the scheduler's first tick falls one period after this.
    hp->SendHealthPing(url, id);
    if (hp->Active()) hp->StartThread();
    return hp;
  } catch (const std::exception& e) {
    LOG_ERRORF("StartHealthPing() - Recovered from Panic %v", e.what());
    CleanUpAfterLogout();
    LOG_INFO("Execution resumed.");
    return nullptr;
  }
}

void StopHealthPing() {
  {
    std::lock_guard<std::mutex> l(g_replyMu);
    g_heartbeatFlag.store(false);
    dplanemgmt::LoginInfoRest.SetHeartBeat(false);
    HealthpingRTT.Clear();
  }
  LOG_INFO("StopHealthPing() In stop hb");
  std::shared_ptr<HealthPing> hp = HbTracker();
  if (hp) {
    LOG_INFOF("InstID=%d, StopHealthPing() Calling invoke", hp->HbInstanceId());
    hp->InvokeStopHealthPing();
    LOG_INFOF("InstID=%d, StopHealthPing() After calling invoke", hp->HbInstanceId());
  }
  LOG_INFO("StopHealthPing() Done stopping heartbeat");
}

std::shared_ptr<HealthPing> HbTracker() {
  std::lock_guard<std::mutex> l(g_trackerMu);
  return g_hbTracker;
}

bool WaitHeartbeatsIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(g_inflightMu);
  return g_inflightCv.wait_for(l, limit, [] { return g_inflight == 0; });
}

}  // namespace device
