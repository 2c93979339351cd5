// The malware-event publisher: one thread for the life of the process. Once per
// heartbeat period it takes the events the detectors queued and posts each, inside the
// device record, to the cloud platform.
//
// Events wait in a bounded list of their own until delivered: a cloud outage that stops
// the heartbeat does not lose them, and a failed delivery (no reply, or a reply saying the
// cloud cannot take it now) is retried after a pause that doubles up to a limit instead of
// at once. Events seen while no session exists have nobody to go to and are dropped, as
// before a login.
#include <condition_variable>
#include <deque>
#include <thread>

#include "common/device/heartbeat.h"
#include "common/device/inventory.h"
#include "common/device/logout.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplane/malware.h"
#include "dplanemgmt/logininfo.h"
#include "util/cloud.h"
#include "util/globals.h"
#include "util/log.h"

namespace device {

namespace {

std::atomic<bool> g_running{false};

std::mutex g_mu;
std::deque<dplane::MalwareEventRef> g_pending;  // guarded by g_mu
uint64_t g_droppedPending = 0;                  // guarded by g_mu
int64_t g_backoffMs = 0;                        // guarded by g_mu; 0: no failure pending
int64_t g_retryAtMs = 0;                        // guarded by g_mu

// The token outlives a logout, so it tells nothing; a running heartbeat scheduler covers a
// session whose attach did not go through.
bool SessionExists() {
  if (util::CeaIsLoggedIn.load()) return true;
  auto hb = HbTracker();
  return hb && hb->Active();
}

// A reply by which the cloud took nothing and may take the event later: a server error, a
// time-out or a request to slow down. Another reply (a 4xx) would come again for the same event.
bool CloudBusy(int status) { return status >= 500 || status == 408 || status == 429; }

}  // namespace

namespace detail {

// One drain. Returns how long the publisher may sleep before the next retry is due
// (0: no retry pending; the next tick drains again).
std::chrono::milliseconds MalwareDrainOnce() {
  const Timing t = GetTiming();
  // Take what the detectors queued. Events come at packet rate: a few drops are logged one by
  // one, the rest of the drain as one count.
  constexpr uint64_t kDropLines = 3;
  uint64_t lost = 0;
  while (auto ev = dplane::MalwareQ.TakeFront()) {
    if (!SessionExists() && !dplanemgmt::LoginInfoRest.Get().HeartBeat) {
      if (lost++ < kDropLines) LOG_INFO("Lost Malware/Virus publication chance due to missing heartbeat");
      continue;
    }
    std::lock_guard<std::mutex> l(g_mu);
    if (g_pending.size() >= kMaxMalwarePending) {
      g_pending.pop_front();
      if (g_droppedPending++ < 3) LOG_WARN("Malware publisher: undelivered events over the limit, oldest dropped");
    }
    g_pending.push_back(*ev);
  }
  if (lost > kDropLines)
    LOG_INFOF("Lost %d more Malware/Virus publication chances due to missing heartbeat",
              static_cast<int64_t>(lost - kDropLines));
  if (!dplanemgmt::LoginInfoRest.Get().HeartBeat) {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_pending.empty())
      LOG_INFOF("Malware publication waits for the heartbeat (%d events)", static_cast<int64_t>(g_pending.size()));
    return std::chrono::milliseconds(0);
  }
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_backoffMs > 0 && NowUnixMs() < g_retryAtMs)
      return std::chrono::milliseconds(g_retryAtMs - NowUnixMs());
  }
  const std::string url = util::CcpBaseUrl.Get() + "/ceasvc/device-mw-event";
  const SessionHooks hooks = Hooks();
  // Deliveries come as many as the events: the first few are logged, the rest as one count.
  uint64_t published = 0;
  auto logMorePublished = [&published] {
    if (published > kDropLines)
      LOG_INFOF("%d more Malware/Virus publications successful", static_cast<int64_t>(published - kDropLines));
  };
  for (;;) {
    dplane::MalwareEventRef ev;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_pending.empty()) {
        logMorePublished();
        return std::chrono::milliseconds(0);
      }
      ev = g_pending.front();
    }
    HwSwInv rec;
    DevProfile.Update([&](HwSwInv& r) {
      r.MalwareEv = *ev;
      rec = r;
    });
    util::HttpResult res = hooks.PostData(url, CeaAuthSessionHash.Get(), ToJson(rec));
    std::lock_guard<std::mutex> l(g_mu);
    // The body may echo the record, session fields and all.
    if (!res.ok() || CloudBusy(res.resp.StatusCode)) {
      logMorePublished();
      LOG_ERRORF("Failed posting Malware message with Resp as %s", util::BodyForLog(res.body));
      const int64_t minMs = t.MalwareRetryMin.count(), maxMs = t.MalwareRetryMax.count();
      g_backoffMs = g_backoffMs == 0 ? minMs : std::min(g_backoffMs * 2, maxMs);
      g_retryAtMs = NowUnixMs() + g_backoffMs;
      return std::chrono::milliseconds(g_backoffMs);
    }
    if (published++ < kDropLines)
      LOG_INFOF("Malware publication successful with Resp as %s", util::BodyForLog(res.body));
    if (!g_pending.empty() && g_pending.front() == ev) g_pending.pop_front();
    g_backoffMs = 0;
  }
}

void ClearMalwarePending() {
  std::lock_guard<std::mutex> l(g_mu);
  g_pending.clear();
  g_backoffMs = 0;
  g_retryAtMs = 0;
}

}  // namespace detail

size_t MalwarePending() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_pending.size();
}

bool MalwarePublisherRunning() { return g_running.load(); }

void InitMalwareMplane() {
  if (g_running.exchange(true)) return;
  std::thread([] {
    Timing t = GetTiming();
    const auto period = t.MalwareInterval.count() > 0 ? t.MalwareInterval : HeartbeatPeriod();
    LOG_INFO("Malware Publish thread started ");
    auto nextTick = std::chrono::steady_clock::now() + period;
    std::chrono::milliseconds retry{0};
    for (;;) {
      auto wake = nextTick;
      if (retry.count() > 0) wake = std::min(wake, std::chrono::steady_clock::now() + retry);
      std::this_thread::sleep_until(wake);
      while (std::chrono::steady_clock::now() >= nextTick) nextTick += period;
      detail::Guard("malwarePublish", [&] { retry = detail::MalwareDrainOnce(); });
    }
  }).detach();  // runs for the life of the process
}

}  // namespace device
