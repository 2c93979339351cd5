// Fakes for the session code's unit tests: a scripted cloud behind the session hooks
// (requests recorded, replies chosen per path), recorded data-plane calls, a clock that
// stands still until moved, and a fixture that resets the session's process-wide state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/device/device.h"
#include "common/device/inventory.h"
#include "common/device/session_internal.h"
#include "dplane/cea_info.h"
#include "dplane/tun.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/logininfo.h"
#include "util/fake_oshooks.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/testutil.h"

namespace device::testing {

struct FakeReq {
  std::string method, url, ses, body;
};

inline util::HttpResult Reply(int status, std::string body) {
  util::HttpResult r;
  r.resp.StatusCode = status;
  r.resp.Status = std::to_string(status) + (status == 200 ? " OK" : "");
  r.body = std::move(body);
  return r;
}
inline util::HttpResult NoReply() {
  util::HttpResult r;
  r.error = "connection refused";
  return r;
}

// The cloud and the data plane as the session sees them through its hooks.
class FakeCloud {
 public:
  using Handler = std::function<util::HttpResult(const FakeReq&)>;

  // The first handler whose key occurs in the URL answers; otherwise 404.
  void On(const std::string& key, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, v] : routes_)
      if (k == key) {
        v = std::move(h);
        return;
      }
    routes_.emplace_back(key, std::move(h));
  }
  void OnStatic(const std::string& key, int status, std::string body) {
    On(key, [status, body](const FakeReq&) { return Reply(status, body); });
  }
  std::vector<FakeReq> Requests(const std::string& key = "") const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<FakeReq> out;
    for (const auto& r : reqs_)
      if (key.empty() || r.url.find(key) != std::string::npos) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& key) const { return Requests(key).size(); }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t CallCount(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& c : calls_)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> Configs() const {
    std::lock_guard<std::mutex> l(mu_);
    return configs_;
  }

  SessionHooks Hooks() {
    SessionHooks h;
    h.PostData = [this](const std::string& url, const std::string& ses, const nlohmann::ordered_json& p) {
      return Serve({"POST", url, ses, util::EncodePayload(p)});
    };
    h.PutData = [this](const std::string& url, const std::string& ses, const nlohmann::ordered_json& p) {
      return Serve({"PUT", url, ses, util::EncodePayload(p)});
    };
    h.HandlePolicyMsg = [this](const std::string& cfg, const std::string& seq) {
      std::lock_guard<std::mutex> l(mu_);
      configs_.push_back(seq + ":" + cfg);
      return std::string();
    };
    h.CreateTunTap = [this](const std::string& ip) {
      Call("CreateTunTap " + ip);
      dplane::CeaInfo.SetState(dplane::kStateReady);
    };
    h.DeleteTunTap = [this] { Call("DeleteTunTap"); };
    h.StartStunClient = [this](const std::string& s, const std::string& c, uint64_t n, const std::string& src) {
      Call("StartStunClient " + s + " " + c + " " + std::to_string(n) + " " + src);
    };
    h.CleanupDplaneAll = [this] {
      Call("CleanupDplaneAll");
      return true;
    };
    h.RedirectSaaSTraffic = [this](int e, int32_t idx) {
      Call("RedirectSaaSTraffic " + std::to_string(e) + " " + std::to_string(idx));
      return true;
    };
    h.ReinitGeoLocAtLogin = [this] { Call("ReinitGeoLocAtLogin"); };
    h.HostAddresses = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return hostAddrs_;
    };
    h.PinCloudHostRoutes = [this] { Call("PinCloudHostRoutes"); };
    h.CheckTunTap = [this] {
      std::lock_guard<std::mutex> l(mu_);
      if (tunHealth_.empty()) return static_cast<int>(dplane::TunHealth::kUp);
      int h = tunHealth_.front();
      if (tunHealth_.size() > 1) tunHealth_.erase(tunHealth_.begin());
      return h;
    };
    return h;
  }

  // The host's own addresses the registration sees.
  void SetHostAddresses(std::vector<std::string> a) {
    std::lock_guard<std::mutex> l(mu_);
    hostAddrs_ = std::move(a);
  }
  // What the TUN checks report, in turn; the last one stays (kUp when none is set).
  void SetTunHealth(std::vector<dplane::TunHealth> h) {
    std::lock_guard<std::mutex> l(mu_);
    tunHealth_.clear();
    for (auto x : h) tunHealth_.push_back(static_cast<int>(x));
  }

 private:
  util::HttpResult Serve(FakeReq r) {
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      reqs_.push_back(r);
      for (const auto& [k, v] : routes_)
        if (r.url.find(k) != std::string::npos) {
          h = v;
          break;
        }
    }
    return h ? h(r) : Reply(404, "404 page not found");
  }
  void Call(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> hostAddrs_{"192.168.1.20", "127.0.0.1"};
  std::vector<int> tunHealth_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<FakeReq> reqs_;
  std::vector<std::string> calls_;
  std::vector<std::string> configs_;
};

// Holds fake cloud handlers until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    util::log::InstallSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { util::log::InstallSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Unix milliseconds that stand still until a test moves them.
inline std::atomic<int64_t> g_fakeNowMs{0};
inline int64_t FakeNowMs() { return g_fakeNowMs.load(); }

inline const char* kBase = "https://cloud.test";

// A registration reply with node id, tunnel address and binding servers.
inline std::string RegReply(const std::string& nodeId = "70000", const std::string& tep = "172.16.50.1",
                            bool redirect = false, bool dynEncr = true) {
  return std::string(R"({"dp":{"nodeId":")") + nodeId + R"(","tepIP":")" + tep +
         R"(","otherAttrs":{"insptsasIntrntTrfc":)" + (redirect ? "true" : "false") +
         R"(,"dynamicEncryption":)" + (dynEncr ? "true" : "false") + R"(}},"tls":"192.0.2.3,192.0.2.4"})";
}

// Resets the session's process-wide state around each test and binds the fakes.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetMessagesFile(app_.AppDir() + "/messages.txt");
    util::createAppDataFile("config.properties");
    os_.SetEthOrWifiIp("192.168.1.20");
    os_.SetUptime(100);
    os_.SetDisableV6Result(true);
    os_.Install();
    g_fakeNowMs = 1'700'000'000'000;
    Timing t;
    t.NowMs = &FakeNowMs;
    t.HeartbeatInterval = std::chrono::hours(1);  // ticks only where a test shortens it
    t.IpWatchInterval = std::chrono::hours(1);
    t.MalwareRetryMin = std::chrono::milliseconds(1000);
    t.MalwareRetryMax = std::chrono::milliseconds(4000);
    SetTiming(t);
    SetSessionHooks(cloud_.Hooks());
    util::CcpBaseUrl.Set(kBase);
    CeaAuthSessionHash.Set("tok-secret-123");
    CeaTokenExpTime = 1'700'000'000 + 3600;
    Inventory inv;
    inv.CoreInv.Model = "M1";
    inv.CoreInv.SerialNumber = "SN1";
    inv.CoreInv.HostName = "host1";
    inv.CoreInv.AccountId = "acct-1";
    inv.CoreInv.AtHash = "at-hash";
    inv.CoreInv.EventOpType = "Login";
    DevProfile.Set(inv);
    dplanemgmt::ClearCounters();
    dplanemgmt::LoginInfoRest.Set({});
    dplane::CeaInfo.Update([](dplane::ceaGlobalInfoData& d) { d = {}; });
    dplane::CeaInfo.SetState(dplane::kStateInitializing);
    util::ConnectivityState.Set("");
    util::CeaIsLoggedIn = false;
    util::LogoutInProgress = false;
    ForgetPrivateIp();
  }
  void TearDown() override {
    Quiesce();
    ResetSessionHooks();
    ResetTiming();
    CeaAuthSessionHash.Clear();
  }
  // Stops whatever the test started and waits for every session thread to end.
  void Quiesce() {
    ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
    StopHealthPing();
    if (auto w = IpChangeTracker()) w->InvokeStopMonitorEthIpChange();
    ASSERT_TRUE(detail::WaitSpawned(util::testing::kWaitLimit));
    ASSERT_TRUE(WaitHeartbeatsIdle(util::testing::kWaitLimit));
  }
  static uint64_t Cntr(int i) { return dplanemgmt::MgmtCounters[i].EventCount.load(); }
  static bool HasMessage(const std::string& text) {
    for (const auto& m : util::GetAllMessages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits until pred holds (threads of the code under test); false after the wait limit.
  static bool Eventually(const std::function<bool()>& pred) { return util::testing::WaitUntil(pred); }

  util::testing::ScopedAppDir app_;
  // Bound hooks outlive the fixture, so the fake does too.
  util::FakeOsHooks& os_ = *new util::FakeOsHooks;
  FakeCloud cloud_;
};

}  // namespace device::testing
