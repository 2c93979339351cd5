#include "common/device/logout.h"

#include <condition_variable>
#include <thread>

#include "common/device/attach.h"
#include "common/device/heartbeat.h"
#include "common/device/inventory.h"
#include "common/device/ipwatch.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplane/cea_info.h"
#include "dplanemgmt/logininfo.h"
#include "util/cloud.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/oshooks.h"
#include "util/props.h"
#include "util/utils.h"

namespace device {

namespace {

// The clean-up's semaphore of weight 1, taken without waiting.
std::atomic<bool> g_semStopHealthping{false};

constexpr const char* kLocalLogin = "http://localhost:9091/login";
constexpr const char* kLocalConnectLogout = "http://localhost:9091/connect/logout";
constexpr const char* kLocalBrowserLogout = "http://localhost:9091/browserLogout";

// Seconds of uptime (and of age of the stop time) within which a restart logs in again.
constexpr int64_t kRestartWindowSec = 600;

void SelfCall(const char* url, const std::string& sesHash, const char* what) {
  util::HttpResult r = detail::Hooks().PostData(url, sesHash, nlohmann::ordered_json());
  // The pages may run to any length and echo the session's hash: masked and cut as a cloud body.
  LOG_INFOF("(Response to %s) Data=%v, body=%s, err=%v", what, r.resp.Status, util::BodyForLog(r.body), r.error);
}

}  // namespace

void Init() { g_semStopHealthping.store(false); }

uint64_t SessionGeneration() { return detail::Generation(); }

std::string CleanUpAfterLogout() {
  util::LogoutInProgress.store(true);
  if (g_semStopHealthping.exchange(true)) {
    LOG_INFO("Busy with cleanup");
    return "busy";
  }
  // Workers under way (a re-attach, a login) see the session end at their next step.
  detail::BumpGeneration();
  ResetHeartbeatBusyLoopCount();
  std::string what;
  bool ok = detail::Guard("CleanUpAfterLogout", [] {
    util::InsertMessage("Initiating post logout actions");
    dplanemgmt::LoginInfoRest.Update([](dplanemgmt::LoginInfoSnapshot& v) {
      v.LoginState = dplanemgmt::kLoginStateLogoutInProgress;
      v.LogoutTime = NowText();
    });
    dplane::CeaInfo.SetState(dplane::kStateLoggedOut);
    LOG_INFO("Stopping heartbeats on Logout");
    StopHealthPing();
    util::InsertMessage("Stopped heartbeats to cCP");
    util::P("Begin remove tunnels");
    LOG_INFO("Begin removing all Tunnels on Logout");
    if (auto w = IpChangeTracker()) w->InvokeStopMonitorEthIpChange();
    // The next session may start on another network: its first address is not a change.
    ForgetPrivateIp();
    LOG_INFO("Removing all Tunnels on Logout");
    util::P("End remove tunnels");
    const SessionHooks hooks = detail::Hooks();
    hooks.RedirectSaaSTraffic(0, 0);
    LOG_INFO("Begin cleanup dataplane - ALL");
    hooks.CleanupDplaneAll();
    LOG_INFO("End cleanup dataplane - ALL");
    util::InsertMessage("Closed all tunnels");
    LOG_INFO("Begin DeleteTunTap()");
    hooks.DeleteTunTap();
    LOG_INFO("End DeleteTunTap()");
    UpdateSessionMgmtForLogout();
    util::InsertMessage("Post logout actions completed");
    LOG_INFO("Post logout actions completed");
  }, &what);
  if (!ok) detail::Guard("CleanUpAfterLogout", [] { UpdateSessionMgmtForLogout(); });
  g_semStopHealthping.store(false);
  util::LogoutInProgress.store(false);
  util::ConnectivityState.Set("Disconnected");
  return "";
}

void CheckAutoLoginPostReboot() {
  if (util::GetAppProperty("userLoggedOut") == "1") {
    LOG_INFO("User wasn't logged in earlier. Do nothing");
    return;
  }
  LOG_INFO("User logged in before process restart");
  if (util::GetSystemUptime() >= kRestartWindowSec) {
    LOG_INFO("System bootup time > 10 mins. Do nothing.");
    return;
  }
  LOG_INFO("System up after reboot; attempt relogin");
  dplanemgmt::AutoLoginSession.store(true);
  int64_t stopped = 0;
  const bool parsed = detail::ParseSignalTime(util::GetAppProperty("signalHdlrTime"), &stopped);
  // Wide arithmetic: a stored time near the integer limits must not overflow the age.
  const __int128 age = static_cast<__int128>(NowUnix()) - stopped;
  if (!parsed || age <= kRestartWindowSec) {
    util::RemoveAppProperty("signalHdlrTime");
    InitiateAutoLogin();
  } else {
    LOG_INFO("Force logout so that browser cache is cleared");
    TriggerConnectLogout();
    util::RemoveAppProperty("signalHdlrTime");
  }
}

void InitiateAutoLogin() {
  util::InsertMessage("Attempting to re-login");
  LOG_INFO("Attempting to re-login");
  DevProfile.Update([](HwSwInv& r) { r.AtHash.clear(); });
  SelfCall(kLocalLogin, "", "auto-login");
}

void TriggerConnectLogout() {
  LOG_INFO("Force connect logout for local IDP");
  SelfCall(kLocalConnectLogout, DevProfile.Core().AtHash, "connect logout");
}

void TriggerDirectLogout() {
  LOG_INFO("Force browser logout for local IDP");
  SelfCall(kLocalBrowserLogout, DevProfile.Core().AtHash, "browser logout");
}

void PeriodicDeviceAttach() {
  LOG_INFO("Entered PeriodicDeviceAttach");
  std::thread([] {
    const auto period = GetTiming().ScaleTestInterval;
    for (;;) {
      std::this_thread::sleep_for(period);
      const std::string state = dplanemgmt::LoginInfoRest.LoginState();
      if (state == dplanemgmt::kLoginStateLogin) {
        LOG_INFO("Skipping kicking timer as loginState = " + state);
        continue;
      }
      util::ScaleTestLoopbackPost(util::ScaleUser.Get());
    }
  }).detach();  // scale-test mode: runs for the life of the process
}

}  // namespace device
