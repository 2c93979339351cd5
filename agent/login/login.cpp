// "/login" (start a login in the browser) and the identity provider's callback.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "common/device/device.h"
#include "common/device/inventory.h"
#include "dplanemgmt/access.h"
#include "dplanemgmt/logininfo.h"
#include "login/login.h"
#include "login/workers.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/utils.h"

namespace login {

namespace {

constexpr const char* kStateLoginInProgress = "Login in Progress";
constexpr const char* kStateConnected = "Connected";

// Serialises the test of the connectivity state with the write that follows it, so two
// "/login" requests at once cannot both start a login.
std::mutex g_loginMu;
// Unix milliseconds at which "/login" last set "Login in Progress"; 0 when it did not, or
// once a callback has taken that login.
std::atomic<int64_t> g_loginStartedMs{0};
// Digests of the session tokens of accepted callbacks, oldest first (guarded by g_loginMu).
std::deque<std::string> g_usedTokens;

std::string CurrentState() { return util::ConnectivityState.Get(); }

}  // namespace

// The query for a log line: DATA carries the session token, so only its length is shown.
std::string QueryForLog(const common::Values& q) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, vs] : q) {
    if (!first) s += " ";
    first = false;
    s += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) s += " ";
      s += k == "DATA" ? util::Sprintf("<%d characters>", vs[i].size()) : vs[i];
    }
    s += "]";
  }
  return s + "]";
}

namespace {

// The message list is read line by line: a user name from the query stays one short line,
// so it can neither forge messages nor hide the ones after it.
std::string MessageLine(std::string s) {
  constexpr size_t kMaxBytes = 1024;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  if (s.size() <= kMaxBytes) return s;
  size_t cut = kMaxBytes - 3;
  cut = util::CharacterStart(s, cut);
  s.resize(cut);
  return s + "...";
}

bool HasKey(const common::Values& q, const std::string& k) { return q.find(k) != q.end(); }

std::string TokenDigest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) return token;
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Under g_loginMu.
bool TokenUsed(const std::string& digest) {
  return std::find(g_usedTokens.begin(), g_usedTokens.end(), digest) != g_usedTokens.end();
}
void RememberToken(const std::string& digest) {
  g_usedTokens.push_back(digest);
  while (g_usedTokens.size() > kUsedTokensKept) g_usedTokens.pop_front();
}

// A login that "/login" on this device started is waiting for its callback.
bool LoginAwaitingCallback() {
  int64_t started = g_loginStartedMs.load();
  return CurrentState() == kStateLoginInProgress && started != 0 &&
         device::NowUnixMs() - started < kLoginCallbackWindowSeconds * 1000;
}

// The refusals of a callback that this device did not ask for; answered like the others.
void RefuseCallback(common::ResponseWriter& w, Refusal kind, const char* page, const char* message, const char* why) {
  if (uint64_t n = AdmitRefusal(kind)) {
    LOG_ERROR("(AuthLogin) Rejected login request: ", why, LeftOutText(n));
    util::InsertMessage(message);
  }
  w.WriteHeader(400);
  w.Write(htmlOut(page, ""));
}

// Step of the callback: the user name. Answers the refusal itself.
std::pair<std::string, bool> validateUserIdExists(common::ResponseWriter& w, const common::Values& q,
                                                  const std::string& oper) {
  if (!HasKey(q, "name")) {
    LOG_ERRORF("UserId not found in %s!", oper);
    std::string msg = util::Sprintf("Rejected %s request via Browser - no user id", oper);
    util::InsertMessage(msg);
    w.Write(renderErrorPage("Hello", msg, oper));
    return {"", true};
  }
  return {common::FirstValue(q, "name"), false};
}

// Step of the callback: the identity provider served the cloud platform this agent uses.
std::string validateCcpBaseUrl(const common::Values& q, const std::string& name, const std::string& oper) {
  if (!HasKey(q, "cCpBaseUrl")) return "";
  std::string v = common::FirstValue(q, "cCpBaseUrl");
  if (size_t p = v.find(":-1"); p != std::string::npos) v.erase(p, 3);
  std::string base = util::CcpBaseUrl.Get();
  if (v == base) return "";
  std::string err =
      util::Sprintf("your %s request to cCP %s is different than the cCP configured in Cloud connect (%s)", oper, v, base);
  LOG_ERROR(err);
  LOG_ERRORF("%s rejected.. for %s", oper, name);
  return err;
}

void retrieveBrowserVariant(const std::string& userAgent) {
  LOG_INFO("(auth/login) UserAgent: ", userAgent);
  std::string name = BrowserNameFromUserAgent(userAgent);
  LOG_INFO("UserAgent browser name : ", name);
  const auto& table = browserApp();
  auto it = table.find(name);
  if (it == table.end()) return;
  LOG_INFO("Browser application name : ", it->second);
  LOG_INFO("Set app property for browserType : ", it->second);
  util::SetAppProperty("browserApp", it->second);
}

// A session is attached or being attached: a second callback must not start another.
bool SessionAttachedOrAttaching() {
  return CurrentState() == kStateConnected || util::CeaIsLoggedIn.load() || device::PostLoginWorkerRunning();
}

// Logins wait until the logout clean-up has finished; answers the refusal itself.
bool RefusedDuringLogout(common::ResponseWriter& w) {
  if (!util::LogoutInProgress.load()) return false;
  const char* msg = "Login Request rejected. Post logout actions are in progress";
  util::InsertMessage(msg);
  w.WriteHeader(400);
  w.Write(htmlOut(msg, ""));
  return true;
}

}  // namespace

bool RefusedNotAtSeat(common::ResponseWriter& w, const common::Request& r, std::string_view page) {
  if (dplanemgmt::PeerIsAtThisMachine(r)) return false;  // which logs a refusal
  setLocalResponseHeaders(w);
  w.WriteHeader(403);
  w.Write(htmlOut(page, ""));
  return true;
}

void AuthLogin(common::ResponseWriter& w, common::Request& r) {
  // The callback attaches the session it carries: another local account must not hand the
  // device a session of its choosing while the user's own login waits for its callback.
  if (RefusedNotAtSeat(w, r, kLoginNotStartedPage)) return;
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  w.header().Set("Access-Control-Allow-Headers",
                 "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  w.header().Set("Content-Type", "text/html");
  if (r.method == "OPTIONS") return;
  // One callback at a time from the session test to the start of the post-login worker, so
  // two callbacks arriving together cannot both take over the session.
  std::lock_guard<std::mutex> lk(g_loginMu);
  if (RefusedDuringLogout(w)) return;
  LOG_INFO("(AuthLogin) Authenticated. Connectivity State: ", CurrentState());
  if (SessionAttachedOrAttaching()) {
    LOG_INFO("Duplicate auth/login invoked. Ignore!");
    w.Write(htmlOut("Already logged in.", ""));
    return;
  }
  if (!LoginAwaitingCallback()) {
    RefuseCallback(w, Refusal::kCallbackNotAwaited, "Login Request rejected. No login in progress",
                   "Rejected login request - no login in progress",
                   "no login started on this device is waiting for it");
    // A login whose time has run out is over.
    if (CurrentState() == kStateLoginInProgress) util::ConnectivityState.Set("");
    return;
  }
  try {
    if (!isLocalhost(r.remoteAddr)) {
      LOG_ERRORF("Rejected Login request from remote address %s", r.remoteAddr);
      w.Write(HtmlEscape(util::Sprintf("Login not permitted from: %s", r.remoteAddr)));
      util::InsertMessage("Rejected login request from external IP");
      util::ConnectivityState.Set("");
      return;
    }
    if (util::CcpBaseUrl.Empty()) {
      const char* msg = "Rejected Login request as Login-Url is not defined in Cloud Connect";
      LOG_ERROR(msg);
      w.Write(msg);
      util::InsertMessage("Rejected login request. Login url not configured in CC");
      util::ConnectivityState.Set("");
      return;
    }
    common::Values q = r.Query();
    LOG_INFO("PARAMS:  ", QueryForLog(q));
    auto [name, missing] = validateUserIdExists(w, q, "login");
    if (missing) {
      util::ConnectivityState.Set("");
      return;
    }
    if (std::string err = validateCcpBaseUrl(q, name, "Login"); !err.empty()) {
      w.Write(renderErrorPage(name, err, "Login"));
      util::InsertMessage("Rejected login request via Browser - url mismatch error");
      util::ConnectivityState.Set("");
      return;
    }
    LOG_INFOF("Login request by user=%s from %s", name, r.remoteAddr);

    // The session data.
    LOG_INFOF("(From Login) Params %v", QueryForLog(q));
    std::string data = common::FirstValue(q, "DATA");
    if (data.empty()) {
      w.Write(HtmlEscape(util::Sprintf("Login is rejected %s - Missing user data", name)));
      util::InsertMessage("Rejected login request via Browser - invalid auth data");
      util::ConnectivityState.Set("");
      return;
    }
    SessionData sd = ParseSessionData(data);
    if (!sd.redactedJson.empty()) LOG_INFOF("DATA JSON => >>%s<<", sd.redactedJson);
    if (!sd.ok) {
      // Unusable data ends the request like a fault inside it: nothing of it is kept, and
      // the answer stays empty.
      LOG_ERRORF("AuthLogin() - Recovered from Panic %v", sd.error);
      LOG_INFO("Execution resumed.");
      util::ConnectivityState.Set("");
      return;
    }
    std::string digest = TokenDigest(sd.token);
    if (TokenUsed(digest)) {
      // The login in progress stays: the user's own callback may still come.
      RefuseCallback(w, Refusal::kCallbackDataUsed, "Login Request rejected. Session data already used",
                     "Rejected login request via Browser - session data already used",
                     "its session token was taken by an earlier login");
      return;
    }
    RememberToken(digest);
    g_loginStartedMs.store(0);
    util::SessionExpiryEpoc.store(sd.hasExp ? sd.exp : 0);
    device::CeaAuthSessionHash.Set(sd.token);
    LOG_INFOF("AccountID=%s SESSION-HASH=%s", sd.accountId, device::CeaAuthSessionHash.Masked());
    if (sd.hasExp) device::CeaTokenExpTime.store(sd.exp);
    device::DevProfile.Update([&](device::HwSwInv& rec) {
      rec.AccountId = sd.accountId;
      rec.AtHash = sd.token;
      if (sd.hasSessionId) rec.SessionId = sd.sessionId;
    });

    w.Write(successPage(name, ""));
    util::InsertMessage(MessageLine("Authentication successful for user " + name));
    if (!device::StartSendDeviceAttach()) LOG_INFO("(AuthLogin) post-login worker already running");
    util::SetAppProperty("userLoggedOut", "0");
    retrieveBrowserVariant(r.header.Get("User-Agent"));
  } catch (const std::exception& e) {
    LOG_ERRORF("AuthLogin() - Recovered from Panic %v", e.what());
    LOG_INFO("Execution resumed.");
    util::ConnectivityState.Set("");
  } catch (...) {
    LOG_ERRORF("AuthLogin() - Recovered from Panic %v", "unknown exception");
    LOG_INFO("Execution resumed.");
    util::ConnectivityState.Set("");
  }
}

std::string FromAnotherSitesPage(const common::Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return "Sec-Fetch-Site: " + site;
  if (dplanemgmt::ForeignOrigin(r)) return "Origin: " + util::log::CutForLog(r.header.Get("Origin"), kOriginShown);
  return "";
}

void DirectLogin(common::ResponseWriter& w, common::Request& r) {
  if (RefusedNotAtSeat(w, r, kLoginNotStartedPage)) return;
  if (RefusedDuringLogout(w)) return;
  // A page of another site can make the browser open "/login" (a link, an image, a form) and
  // then send it to the callback with session data of its own choosing; browsers mark such
  // requests, or name the page's origin. A login the user starts (the client, an address
  // typed or opened) is "none" and has no foreign origin.
  if (std::string mark = FromAnotherSitesPage(r); !mark.empty()) {
    if (uint64_t n = AdmitRefusal(Refusal::kLoginFromAnotherSite)) {
      LOG_ERROR("(DirectLogin) Rejected login request from a page of another site (", mark, ")", LeftOutText(n));
      util::InsertMessage("Login Request rejected. Login not started on this device");
    }
    w.WriteHeader(403);
    w.Write(htmlOut("Login Request rejected! Login not started on this device", ""));
    return;
  }
  std::string prev = CurrentState();
  LOG_INFO("(DirectLogin) Current Connectivity State: ", prev);
  try {
    std::string idpUrl;
    bool redirectOk = false;
    {
      std::lock_guard<std::mutex> lk(g_loginMu);
      prev = CurrentState();
      int64_t started = g_loginStartedMs.load();
      int64_t now = device::NowUnixMs();
      // A second login while a session is attached would leave "Login in Progress" shown
      // over a working session, as the callback refuses to replace it.
      if (SessionAttachedOrAttaching()) {
        LOG_INFO("Duplicate directLogin invoked while logged in. Ignore!");
        w.Write(htmlOut("Already logged in.", ""));
        return;
      }
      if (prev == kStateLoginInProgress && started != 0 && now - started < kLoginInProgressExpirySeconds * 1000) {
        LOG_INFO("Duplicate directLogin invoked. Ignore!");
        w.Write(htmlOut("Already login in progress.", ""));
        return;
      }
      std::string loginUrl = util::GetCeaPreferences().LoginBaseUrl;
      if (loginUrl.empty()) {
        util::InsertMessage("Login Request rejected. Login Url is not provided");
        w.WriteHeader(400);
        w.Write(htmlOut("Login Request rejected! No Login Url provided", ""));
        return;
      }
      std::string ua = r.header.Get("User-Agent");
      LOG_INFO("UserAgent: ", ua);
      static const std::regex kBrowser(R"(\b(chrome|safari|firefox)\b)", std::regex::icase);
      redirectOk = std::regex_search(ua.substr(0, 1024), kBrowser);
      idpUrl = loginUrl;
      if (size_t p = idpUrl.find("/auth/login"); p != std::string::npos) idpUrl.replace(p, 11, "/idp/login");
      LOG_INFO("redirectOk: ", redirectOk, "login Url : ", idpUrl);
      if (!redirectOk) {
        LOG_INFO("(DirectLogin) Launching default browser to open ", idpUrl);
        LOG_INFO("Browser launch command is: ", util::Sprint(getBrowserLaunchCmd(idpUrl)));
      }
      util::ConnectivityState.Set(kStateLoginInProgress);
      g_loginStartedMs.store(now);
    }
    LOG_INFO("(DirectLogin) Connectivity State: ", CurrentState());
    if (redirectOk) {
      LOG_INFO("(DirectLogin) redirecting to {}", idpUrl);
      w.header().Set("Location", idpUrl);
      w.WriteHeader(302);
      w.Write("OK");
      return;
    }
    std::vector<std::string> cmd = getBrowserLaunchCmd(idpUrl);
    if (std::string err = LaunchBrowserOnce(cmd); err.empty()) {
      w.Write("OK");
      return;
    } else {
      LOG_INFO("Error:", err);
    }
    SleepRetryDelay(std::chrono::seconds(10));
    LOG_INFO("Retrying again");
    if (std::string err = LaunchBrowserOnce(cmd); err.empty()) {
      w.Write("OK");
      return;
    } else {
      LOG_INFO("Error: ", err);
    }
    w.WriteHeader(500);
    w.Write(htmlOut("Login Request Failed!", ""));
    util::ConnectivityState.Set(prev);
    g_loginStartedMs.store(0);
  } catch (const std::exception& e) {
    LOG_ERRORF("DirectLogin() - Recovered from Panic %v", e.what());
    LOG_INFO("Execution resumed.");
    util::ConnectivityState.Set(prev);
    dplanemgmt::AutoLoginSession.store(false);
  } catch (...) {
    LOG_ERRORF("DirectLogin() - Recovered from Panic %v", "unknown exception");
    LOG_INFO("Execution resumed.");
    util::ConnectivityState.Set(prev);
    dplanemgmt::AutoLoginSession.store(false);
  }
}

namespace testing {
void ResetLoginStart() {
  g_loginStartedMs.store(0);
  std::lock_guard<std::mutex> lk(g_loginMu);
  g_usedTokens.clear();
}
}  // namespace testing

}  // namespace login
