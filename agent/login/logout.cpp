// "/logout" with its worker, "/browserLogout", "/connect/logout", "/auth/error", the
// companion service's health ping and the scale-test routes.
#include <openssl/evp.h>

#include <exception>
#include <mutex>
#include <string>

#include "common/device/device.h"
#include "common/device/inventory.h"
#include "dplanemgmt/logininfo.h"
#include "login/login.h"
#include "login/workers.h"
#include "util/cloud.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/utils.h"

namespace login {

std::atomic<int64_t> LastPingFromWinSvc{0};

namespace {

// The answer a handler gives when it catches a fault: the log lines, nothing else changes.
template <typename Fn>
void Guarded(const char* func, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG_ERRORF("%s() - Recovered from Panic %v", func, e.what());
    LOG_INFO("Execution resumed.");
  } catch (...) {
    LOG_ERRORF("%s() - Recovered from Panic %v", func, "unknown exception");
    LOG_INFO("Execution resumed.");
  }
}

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

// Runs the launch command once more after a pause; "" on success.
std::string LaunchWithRetry(const std::vector<std::string>& cmd, std::chrono::milliseconds pause) {
  std::string err = LaunchBrowserOnce(cmd);
  if (err.empty()) return "";
  LOG_INFO("Error:", err);
  SleepRetryDelay(pause);
  LOG_INFO("Retrying again");
  return LaunchBrowserOnce(cmd);
}

void launchURLUsingBrowser(common::ResponseWriter& w, common::Request& /*r*/, const std::string& url) {
  std::vector<std::string> cmd = getBrowserLaunchCmd(url);
  LOG_INFO("(launchURLUsingBrowser) Browser launch command is: ", util::Sprint(cmd));
  if (std::string err = LaunchWithRetry(cmd, std::chrono::seconds(5)); err.empty()) {
    w.Write("OK");
  } else {
    LOG_INFO("Error: ", err);
    w.Write(htmlOut("Logout Request Failed!", ""));
  }
}

// Ending the session, or opening a logout page, is for the user and the agent itself: a page
// of another site that makes the browser request it is refused before anything changes.
bool RefusedFromAnotherSite(common::ResponseWriter& w, const common::Request& r, const char* func) {
  std::string mark = FromAnotherSitesPage(r);
  if (mark.empty()) return false;
  if (uint64_t n = AdmitRefusal(Refusal::kLogoutFromAnotherSite)) {
    LOG_ERROR("(", func, ") Rejected logout request from a page of another site (", mark, ")", LeftOutText(n));
    util::InsertMessage("Logout Request rejected. Logout not started on this device");
  }
  setLocalResponseHeaders(w);
  w.WriteHeader(403);
  w.Write(htmlOut("Logout Request rejected! Logout not started on this device", ""));
  return true;
}

// The routes that open a logout page in the desktop user's browser. Every local account
// reaches the port: only root, the agent's user and the user at this machine's seat may have
// a page opened, and each route opens one at most once in kLogoutPageIntervalMs, so that no
// caller can fill the screen with browser windows.
constexpr int64_t kLogoutPageIntervalMs = 5000;

class PageOpenings {
 public:
  // Whether a page may be opened at nowMs (Unix milliseconds); if so, that is its opening.
  bool Admit(int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mu_);
    // A clock set back leaves no wait behind it.
    if (openedMs_ != 0 && nowMs >= openedMs_ && nowMs - openedMs_ < kLogoutPageIntervalMs) return false;
    openedMs_ = nowMs;
    return true;
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    openedMs_ = 0;
  }

 private:
  std::mutex mu_;
  int64_t openedMs_ = 0;  // guarded by mu_; 0 before the first opening
};
PageOpenings g_browserLogoutPage, g_connectLogoutPage;

// Answers 403 or 429 and returns false unless this request may open its logout page.
bool MayOpenLogoutPage(common::ResponseWriter& w, const common::Request& r, PageOpenings& openings, const char* func) {
  if (RefusedNotAtSeat(w, r, kLogoutNotStartedPage) || RefusedFromAnotherSite(w, r, func)) return false;
  if (!openings.Admit(device::NowUnixMs())) {
    if (uint64_t n = AdmitRefusal(Refusal::kLogoutPageTooSoon))
      LOG_ERROR("(", func, ") Rejected: a logout page was opened less than ", kLogoutPageIntervalMs / 1000, " s ago",
                LeftOutText(n));
    setLocalResponseHeaders(w);
    w.WriteHeader(429);
    w.Write(htmlOut("Logout page already opened", ""));
    return false;
  }
  return true;
}

}  // namespace

void logoutHandler() {
  device::HwSwInv rec = device::DevProfile.Core();
  std::string atHash = rec.AtHash;
  std::string accountId = rec.AccountId;
  if (device::CleanUpAfterLogout() == "busy") LOG_INFO("Logout Request Handler) - Cleanup already in progress");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!accountId.empty()) body["accountId"] = accountId;
  if (!atHash.empty()) body["sesHash"] = atHash;
  std::string url = util::CcpBaseUrl.Get() + "/ceasvc/cea-signout";
  util::HttpResult res = device::GetSessionHooks().PostData(url, atHash, body);
  LOG_INFOF("(Response to Logout from cCP) Data=%v, body=%s, err=%v", res.resp.Status, util::BodyForLog(res.body),
            res.error);
}

void DirectLogout(common::ResponseWriter& w, common::Request& r) {
  Guarded("DirectLogout", [&] {
    // Neither the logged-out mark nor anything else changes for a peer that may not log out.
    if (RefusedNotAtSeat(w, r, kLogoutNotStartedPage) || RefusedFromAnotherSite(w, r, "DirectLogout")) return;
    util::SetAppProperty("userLoggedOut", "1");
    dplanemgmt::AutoLoginSession.store(false);
    if (util::LogoutInProgress.load()) {
      util::InsertMessage("Logout actions are  already in progress");
      w.WriteHeader(400);
      w.Write(htmlOut("Logout actions are already in progress", ""));
      return;
    }
    util::InsertMessage("Received logout request from user");
    LOG_INFOF("(DirectLogout) Logout request received from %s", r.remoteAddr);
    if (!isLocalhost(r.remoteAddr)) {
      setLocalResponseHeaders(w);
      w.WriteHeader(400);
      LOG_ERRORF("(DirectLogout) Rejected Logout request from remote address %s", r.remoteAddr);
      w.Write(HtmlEscape(util::Sprintf("Logout not permitted from: %s", r.remoteAddr)));
      return;
    }
    device::HwSwInv rec = device::DevProfile.Core();
    LOG_INFO("(DirectLogout) atHash: ", util::MaskSecret(rec.AtHash), " accountId:", rec.AccountId);
    // The token alone identifies the session: a login whose data carried no e-mail has
    // no account id and must still be able to end.
    if (rec.AtHash.empty()) {
      setLocalResponseHeaders(w);
      LOG_INFO("(DirectLogout) No login session found");
      w.WriteHeader(400);
      w.Write(htmlOut("No Login Session Found!", ""));
      return;
    }
    // Marked here, not when the worker gets to it: a second logout (a double click, a reload)
    // or a login arriving before the worker has started would otherwise run beside it.
    if (util::LogoutInProgress.exchange(true)) {
      util::InsertMessage("Logout actions are  already in progress");
      w.WriteHeader(400);
      w.Write(htmlOut("Logout actions are already in progress", ""));
      return;
    }
    LOG_INFO("(DirectLogout) Calling cleanup for logout..");
    try {
      // The worker's clean-up clears the mark when it ends.
      StartWorker([] {
        util::ConnectivityState.Set("Logout in Progress");
        logoutHandler();
      });
    } catch (...) {
      util::LogoutInProgress.store(false);  // no worker: nothing would ever clear it
      throw;
    }
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Access-Control-Allow-Headers", "auth");
    std::string target = util::CcpBaseUrl.Get() + "/connect/logout";
    LOG_INFO("On logout, invoking ", target);
    w.header().Set("Location", target);
    w.WriteHeader(302);
  });
}

void DirectLogoutUsingBrowser(common::ResponseWriter& w, common::Request& r) {
  if (!MayOpenLogoutPage(w, r, g_browserLogoutPage, "DirectLogoutUsingBrowser")) return;
  LOG_INFO("(DirectLogoutUsingBrowser) Launching default browser to open localhost:9091/logout");
  std::vector<std::string> cmd = getBrowserLaunchCmd("http://localhost:9091/logout");
  LOG_INFO("(DirectLogoutUsingBrowser) Browser launch command is: ", util::Sprint(cmd));
  if (std::string err = LaunchBrowserOnce(cmd); err.empty()) {
    w.Write("OK");
  } else {
    LOG_INFO("Error:", err);
    w.WriteHeader(500);
    w.Write(htmlOut("Logout Request Failed!", ""));
  }
}

void ConnectLogout(common::ResponseWriter& w, common::Request& r) {
  if (!MayOpenLogoutPage(w, r, g_connectLogoutPage, "ConnectLogout")) return;
  setLocalResponseHeaders(w);
  w.Write(htmlOut("Logout Success!", ""));
  // The page goes out before the browser is opened, which can take seconds.
  w.Flush();
  launchURLUsingBrowser(w, r, util::CcpBaseUrl.Get() + "/connect/logout");
}

void AuthError(common::ResponseWriter& w, common::Request& r) {
  Guarded("AuthError", [&] {
    setLocalResponseHeaders(w);
    if (!util::CeaIsLoggedIn.load()) {
      w.Write(htmlOut("Bad Request!", ""));
      return;
    }
    LOG_INFOF("Redirected to Error page %v", QueryForLog(r.Query()));
    LOG_INFOF("SSO Error page %s", r.remoteAddr);
    if (!isLocalhost(r.remoteAddr)) {
      LOG_ERRORF("Error page directed from remote address %s", r.remoteAddr);
      w.Write("Unauthorized Request");
      return;
    }
    w.header().Add("User-Agent", r.header.Get("User-Agent"));
    w.Write(htmlOut("Unauthoreized Request", ""));
    w.Flush();
  });
}

void LocalSvcHealthPing(common::ResponseWriter& w, common::Request& r) {
  Guarded("LocalSvcHealthPing", [&] {
    if (!isLocalhost(r.remoteAddr)) {
      LOG_ERRORF("Rejected ping request from remote address %s", r.remoteAddr);
      w.WriteHeader(401);
      return;
    }
    int64_t now = device::NowUnix();
    int64_t last = LastPingFromWinSvc.load();
    if (last != 0 && now - last > 300) LOG_WARNF("Resumed pings from Windows Service after %d seconds ", now - last);
    LastPingFromWinSvc.store(now);
    w.WriteHeader(200);
    w.Write("SUCCESS");
  });
}

void ScaleTestLogin(common::ResponseWriter& w, common::Request& r) {
  Guarded("ScaleTestLogin", [&] {
    if (RefusedNotAtSeat(w, r, kLoginNotStartedPage)) return;
    LOG_INFO("Received scaleTest Login ..");
    common::Values q = r.Query();
    if (q.find("user") == q.end()) {
      LOG_ERROR("Missing user parameter in ScaleTest.. Request rejected");
      w.Write("Missing User parameter\n");
      return;
    }
    std::string user = common::FirstValue(q, "user");
    int64_t exp = device::NowUnix() + 14400;
    device::CeaTokenExpTime.store(exp);
    std::string mac = device::DevProfile.Core().Mac;
    std::string token = Md5Hex(mac + user + std::to_string(exp));
    device::CeaAuthSessionHash.Set(token);
    device::DevProfile.Update([&](device::HwSwInv& rec) {
      rec.AccountId = user;
      rec.AtHash = token;
      rec.SessionId = token;
    });
    w.Write(successPage(user, ""));
    if (!device::StartSendDeviceAttach()) LOG_INFO("(ScaleTestLogin) post-login worker already running");
  });
}

namespace testing {
void ResetLogoutPages() {
  g_browserLogoutPage.Reset();
  g_connectLogoutPage.Reset();
}
}  // namespace testing

void ScaleTestLogout(common::ResponseWriter& w, common::Request& r) {
  Guarded("ScaleTestLogout", [&] {
    if (RefusedNotAtSeat(w, r, kLogoutNotStartedPage)) return;
    device::HwSwInv rec = device::DevProfile.Core();
    if (rec.AtHash.empty()) {
      w.Write(htmlOut("No Login Exists", ""));
      return;
    }
    device::CeaTokenExpTime.store(device::NowUnix() + 5);
    w.Write(htmlOut("Logout Success!", ""));
    StartWorker([] {
      device::SendDeviceDetach();
      if (device::CleanUpAfterLogout() == "busy") LOG_INFO("ScaleTestLogout - Cleanup already in progress");
    });
  });
}

}  // namespace login
