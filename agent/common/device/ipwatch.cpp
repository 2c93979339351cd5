#include "common/device/ipwatch.h"

#include <utility>

#include "common/device/attach.h"
#include "common/device/heartbeat.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplane/cea_info.h"
#include "dplane/tun.h"
#include "dplanemgmt/counters.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/oshooks.h"

namespace device {

namespace {

std::mutex g_mu;
std::shared_ptr<MonitorEthIp> g_tracker;  // guarded by g_mu
std::string g_privateIp;                  // guarded by g_mu

}  // namespace

std::string PrivateIp() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_privateIp;
}

void ForgetPrivateIp() {
  std::lock_guard<std::mutex> l(g_mu);
  g_privateIp.clear();
}

std::shared_ptr<MonitorEthIp> IpChangeTracker() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_tracker;
}

MonitorEthIp::MonitorEthIp() : loop_(std::make_unique<detail::LoopThread>()) {}

MonitorEthIp::~MonitorEthIp() { loop_->Stop(); }

void MonitorEthIp::StartThread() {
  loop_->Start([this] { Loop(); });
}

void MonitorEthIp::Loop() {
  const auto period = GetTiming().IpWatchInterval;
  while (!loop_->WaitStop(std::chrono::steady_clock::now() + period)) {
    detail::Guard("MonitorEthIpChange", [this] {
      CheckTun();
      Tick(util::GetEthOrWifiIp());
    });
  }
}

void MonitorEthIp::CheckTun() {
  // The post-login worker makes and replaces the TUN itself.
  if (!active_.load() || PostLoginWorkerRunning()) return;
  const auto health = static_cast<dplane::TunHealth>(detail::Hooks().CheckTunTap());
  if (health == dplane::TunHealth::kLost) {
    if (util::ConnectivityState.Get() != "Disconnected") {
      LOG_ERROR("Session has no TUN interface; reported as not connected");
      util::ConnectivityState.Set("Disconnected");
      tunLost_ = true;
    }
  } else if (tunLost_ && (health == dplane::TunHealth::kRecreated || health == dplane::TunHealth::kRestored)) {
    // Only what the lost TUN took away is given back.
    tunLost_ = false;
    if (util::ConnectivityState.Get() == "Disconnected") {
      LOG_INFO("Session has its TUN interface again; reported as connected");
      util::ConnectivityState.Set("Connected");
    }
  }
}

void MonitorEthIp::Tick(const std::string& addr) {
  // Read before anything is torn down, so a logout that starts meanwhile cancels the re-attach.
  const uint64_t gen = detail::Generation();
  std::string old;
  {
    std::lock_guard<std::mutex> l(g_mu);
    old = g_privateIp;
    if (addr.empty()) {
      if (!old.empty()) LOG_INFO("No default gateway. Please check the network connection.");
      return;
    }
    if (addr == old) return;
    if (old.empty()) {
      g_privateIp = addr;
      return;
    }
  }
  // A stop that came while the address was read wins: the session is being torn down.
  if (!active_.load()) return;
  // Post-login actions still under way would refuse the re-attach and leave the session without
  // its data plane: the change stays unhandled until a tick after they end.
  if (PostLoginWorkerRunning()) {
    LOG_INFOF("Private IP changed from %s to %s; handled once the post login actions end", old, addr);
    return;
  }
  dplanemgmt::CntrIncrement(dplanemgmt::MgmtWiFiIPChanged);
  LOG_ERRORF("NOTICE: Private IP changed from %s to %s.", old, addr);
  util::InsertMessage("Private IP changed to " + addr);
  StopHealthPing();
  const SessionHooks hooks = detail::Hooks();
  hooks.RedirectSaaSTraffic(0, 0);
  hooks.CleanupDplaneAll();
  hooks.DeleteTunTap();
  if (dplane::CeaInfo.State() == dplane::kStateReady && active_.load()) detail::StartPostLoginWorker(gen);
  std::lock_guard<std::mutex> l(g_mu);
  g_privateIp = addr;
}

void MonitorEthIp::InvokeStopMonitorEthIpChange() {
  LOG_INFO("Invoke monIp.ticker.Stop");
  active_.store(false);
  loop_->Stop();
}

std::shared_ptr<MonitorEthIp> MonitorEthIpChange() {
  std::shared_ptr<MonitorEthIp> w;
  bool ok = detail::Guard("MonitorEthIpChange", [&] {
    w = std::make_shared<MonitorEthIp>();
    w->StartThread();
  });
  if (!ok) {
    if (w) w->InvokeStopMonitorEthIpChange();
    return nullptr;
  }
  std::shared_ptr<MonitorEthIp> old;
  {
    std::lock_guard<std::mutex> l(g_mu);
    old = std::exchange(g_tracker, w);
  }
  // A watcher nobody can reach any more would watch for ever.
  if (old && old->Active()) old->InvokeStopMonitorEthIpChange();
  return w;
}

}  // namespace device
