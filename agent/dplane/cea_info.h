// The agent's identity and state record, written by start-up, registration, clean-up,
// the location override and the TUN code, and read by the data plane, the local API and
// the shell from many threads. Text fields sit behind one lock; the node id that every
// tunnel header carries is also kept in an atomic so the packet path never locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dplane {

inline constexpr const char* kStatePreInitializing = "PreInitializing";
inline constexpr const char* kStateInitializing = "Initializing";
inline constexpr const char* kStateRegistered = "Registered";
inline constexpr const char* kStateReady = "Ready";
inline constexpr const char* kStateLoggedOut = "Logged out";

// A copy of the record (fields in the record's order).
struct ceaGlobalInfoData {
  std::string SerialNo;
  std::string Model;
  std::string PublicIp;
  std::string TepIp;
  std::string TenantId;
  std::string NodeId;
  std::string ClusterName;
  std::string TlsPubIps;
  std::string GeoLatitude;
  std::string GeoLongitude;
  std::string State;
  uint16_t INodeId = 0;
};

class ceaGlobalInfo {
 public:
  // A consistent copy of every field.
  ceaGlobalInfoData Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return d_;
  }
  // Changes fields under the lock: CeaInfo.Update([](auto& d) { d.State = "Ready"; }).
  void Update(const std::function<void(ceaGlobalInfoData&)>& fn) {
    std::lock_guard<std::mutex> l(mu_);
    fn(d_);
    iNodeId_.store(d_.INodeId, std::memory_order_relaxed);
  }
  std::string State() const {
    std::lock_guard<std::mutex> l(mu_);
    return d_.State;
  }
  void SetState(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    d_.State = s;
  }
  // The node id for the packet path (no lock).
  uint16_t INodeId() const { return iNodeId_.load(std::memory_order_relaxed); }
  void SetINodeId(uint16_t id) {
    Update([id](ceaGlobalInfoData& d) { d.INodeId = id; });
  }

 private:
  mutable std::mutex mu_;
  ceaGlobalInfoData d_;
  std::atomic<uint16_t> iNodeId_{0};
};

extern ceaGlobalInfo CeaInfo;

}  // namespace dplane
