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
std::atomic<bool> g_inited{false};

constexpr const char* kLocalLogin = "http://localhost:9091/login";
constexpr const char* kLocalConnectLogout = "http://localhost:9091/connect/logout";
constexpr const char* kLocalBrowserLogout = "http://localhost:9091/browserLogout";

// Seconds of uptime (and of age of the stop time) within which a restart logs in again.
constexpr int64_t kRestartWindowSec = 600;

// The integer syntax with base prefixes: "0x"/"0X" hex, "0o"/"0O" and a leading "0"
// octal, "0b"/"0B" binary, otherwise decimal; an optional sign; "_" between digits.
bool ParseIntBase0(std::string s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) s.erase(0, 2);
  if (s.empty()) return false;
  // Underscores only between digits (or right after a prefix).
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool okPrev = (i > 0 && s[i - 1] != '_') || (i == 0 && prefixed);
      if (!okPrev || i + 1 == s.size()) return false;
      continue;
    }
    digits += s[i];
  }
  unsigned __int128 v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(INT64_MAX) + 1)) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

void SelfCall(const char* url, const std::string& sesHash, const char* what) {
  util::HttpResult r = detail::Hooks().PostData(url, sesHash, nlohmann::ordered_json());
  LOG_INFOF("(Response to %s) Data=%v, body=%s, err=%v", what, r.resp.Status, r.body, r.error);
}

}  // namespace

namespace detail {
bool ParseSignalTime(const std::string& s, int64_t* out) { return ParseIntBase0(s, out); }
}  // namespace detail

void Init() { g_inited.store(true); }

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
  const bool parsed = ParseIntBase0(util::GetAppProperty("signalHdlrTime"), &stopped);
  if (!parsed || NowUnix() - stopped <= kRestartWindowSec) {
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
