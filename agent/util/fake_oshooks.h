// A recording fake of the OS hooks for unit tests: every call is appended to a call log
// ("ProgramOsRoute 10.0.0.1 add"), results come from public fields that a test sets.
// Install binds the fake through BindOsHooks and InitializeNetworkUtilites; the fake must
// outlive every hook call. Calls and fields are safe to use from several threads.
//
//   util::FakeOsHooks os;
//   os.SetDefaultGateway("192.0.2.1");
//   os.Install();
//   ... code under test ...
//   EXPECT_EQ(os.Calls(), (std::vector<std::string>{"ProgramOsRoute 198.51.100.7 add"}));
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/oshooks.h"

namespace util {

class FakeOsHooks {
 public:
  // --- results (set before or during the test) ---
  void SetResolve(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard<std::mutex> lk(mu_);
    resolve_[host] = std::move(ips);
  }
  void SetEthOrWifiIp(std::string ip) { Set(ethIp_, std::move(ip)); }
  void SetDnsServers(std::vector<std::string> s) {
    std::lock_guard<std::mutex> lk(mu_);
    dnsServers_ = std::move(s);
  }
  void SetDisableV6Result(bool ok) { SetB(disableV6_, ok); }
  // Gateway that added routes go through; an empty gateway makes additions fail.
  void SetDefaultGateway(std::string gw) { Set(gateway_, std::move(gw)); }
  void SetRouteFailure(bool fail) { SetB(routeFails_, fail); }
  void SetDefaultNetIfName(std::string name) { Set(ifName_, std::move(name)); }
  void SetUptime(int64_t s) {
    std::lock_guard<std::mutex> lk(mu_);
    uptime_ = s;
  }
  void SetPlatformSupportsMalware(bool b) { SetB(malware_, b); }

  // --- observations ---
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // Calls whose first word is name.
  size_t Count(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_) {
      if (c == name || c.rfind(name + " ", 0) == 0) ++n;
    }
    return n;
  }
  // Host routes currently installed through ProgramOsRoute.
  std::set<std::string> Routes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return routes_;
  }
  std::vector<std::string> DnsServers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dnsServers_;
  }

  OsHooks Hooks() {
    OsHooks h;
    h.ResolveDnsName = [this](const std::string& host) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back("ResolveDnsName " + host);
      auto it = resolve_.find(host);
      return it == resolve_.end() ? std::vector<std::string>{} : it->second;
    };
    h.GetEthOrWifiIp = [this] { return Record("GetEthOrWifiIp", ethIp_); };
    h.GetDnsServer = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back("GetDnsServer");
      return dnsServers_;
    };
    h.AddDnsServer = [this](const std::vector<std::string>& s) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back("AddDnsServer" + Join(s));
      std::vector<std::string> merged = s;
      for (const auto& d : dnsServers_) {
        if (std::find(s.begin(), s.end(), d) == s.end()) merged.push_back(d);
      }
      dnsServers_ = std::move(merged);
    };
    h.DelDnsServer = [this](const std::vector<std::string>& s) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back("DelDnsServer" + Join(s));
      std::vector<std::string> rest;
      for (const auto& d : dnsServers_) {
        if (std::find(s.begin(), s.end(), d) == s.end()) rest.push_back(d);
      }
      dnsServers_ = std::move(rest);
    };
    h.DisableV6 = [this] { return Record("DisableV6", disableV6_); };
    h.RestoreV6 = [this] { Record("RestoreV6", 0); };
    h.ProgramOsRoute = [this](const std::string& ip, bool isAdd) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back("ProgramOsRoute " + ip + (isAdd ? " add" : " del"));
      if (!IsValidIP(ip) || routeFails_) return std::pair<bool, std::string>(false, "");
      if (isAdd) {
        if (gateway_.empty()) return std::pair<bool, std::string>(false, "");
        routes_.insert(ip);
        return std::pair<bool, std::string>(true, gateway_);
      }
      routes_.erase(ip);
      return std::pair<bool, std::string>(true, "");
    };
    h.GetDefaultNetIfName = [this] { return Record("GetDefaultNetIfName", ifName_); };
    h.OsSpecificConfig = [this] { Record("OsSpecificConfig", 0); };
    h.GetSystemUptime = [this] { return Record("GetSystemUptime", uptime_); };
    h.CleanupDNSCache = [this] { Record("CleanupDNSCache", 0); };
    h.PlatformSupportsMalware = [this] { return Record("PlatformSupportsMalware", malware_); };
    return h;
  }

  // Binds this fake as the process's hooks (with an empty host cache).
  void Install() {
    BindOsHooks(Hooks());
    InitializeNetworkUtilites();
  }

 private:
  template <typename T>
  T Record(const char* name, const T& value) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.emplace_back(name);
    return value;
  }
  void Set(std::string& field, std::string v) {
    std::lock_guard<std::mutex> lk(mu_);
    field = std::move(v);
  }
  void SetB(bool& field, bool v) {
    std::lock_guard<std::mutex> lk(mu_);
    field = v;
  }
  static std::string Join(const std::vector<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += " " + x;
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> resolve_;
  std::string ethIp_;
  std::vector<std::string> dnsServers_;
  bool disableV6_ = true;
  std::string gateway_ = "192.0.2.1";
  bool routeFails_ = false;
  std::set<std::string> routes_;
  std::string ifName_ = "eth0";
  int64_t uptime_ = 3600;
  bool malware_ = true;
};

}  // namespace util
