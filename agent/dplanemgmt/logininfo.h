// Login bookkeeping shared by the session code (writer) and the local API and shell
// (readers), plus the auto-login flag.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace dplanemgmt {

inline constexpr const char* kLoginStateLogout = "Logout";
inline constexpr const char* kLoginStateLogin = "Login";
inline constexpr const char* kLoginStateLogoutInProgress = "Logout in progress";

// The values of the record at one moment. Times use the layout
// "Mon, 02 Jan 2006 15:04:05 MST"; empty until the first attach / logout.
struct LoginInfoSnapshot {
  std::string AccountID;
  std::string LoginState;
  std::string LoginAttachTime;
  std::string LogoutTime;
  bool HeartBeat = false;
};

// The record itself: every read is a whole copy and every write holds the lock, so a
// reader never sees half of an update made by the heartbeat or logout threads.
class loginInfo {
 public:
  LoginInfoSnapshot Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Set(LoginInfoSnapshot v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }
  // Several fields changed together under one lock.
  void Update(const std::function<void(LoginInfoSnapshot&)>& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    fn(v_);
  }
  void SetAccountID(std::string s) {
    Update([&](LoginInfoSnapshot& v) { v.AccountID = std::move(s); });
  }
  void SetLoginState(std::string s) {
    Update([&](LoginInfoSnapshot& v) { v.LoginState = std::move(s); });
  }
  void SetLoginAttachTime(std::string s) {
    Update([&](LoginInfoSnapshot& v) { v.LoginAttachTime = std::move(s); });
  }
  void SetLogoutTime(std::string s) {
    Update([&](LoginInfoSnapshot& v) { v.LogoutTime = std::move(s); });
  }
  void SetHeartBeat(bool b) {
    Update([&](LoginInfoSnapshot& v) { v.HeartBeat = b; });
  }

  std::string LoginState() const { return Get().LoginState; }
  std::string LoginAttachTime() const { return Get().LoginAttachTime; }

 private:
  mutable std::mutex mu_;
  LoginInfoSnapshot v_;
};

extern loginInfo LoginInfoRest;

// Set while an automatic login after a restart is in progress.
extern std::atomic<bool> AutoLoginSession;

}  // namespace dplanemgmt
