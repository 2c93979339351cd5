// The device record: one description of this machine (model, serial number, hardware
// UUID, OS, host name, MAC, public IP, location), captured once at start-up by a
// platform profiler and then completed by the session code (account, node id, attach
// and detach times, event type, session hash and id, malware event). The cloud platform
// receives it as the body of device and malware events, and registration builds on it.
//
// The record is read and written by the post-login worker, the heartbeat, the IP
// watcher and the clean-up from different threads, so DevProfile keeps it behind a lock:
// readers take a copy (Snapshot/Core), writers change it in place under the lock (Update).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/device/malware_event.h"

namespace device {

// One network interface. Address keys are "address/prefix"; every value is true.
struct NifBasic {
  std::string Name;
  std::string Mac;  // lower-case hex bytes separated by ":"
  std::map<std::string, bool> IpV4s;
  std::map<std::string, bool> IpV6s;
  bool operator==(const NifBasic&) const = default;
};

// The device record, in the order of its JSON keys.
struct HwSwInv {
  std::string AccountId;
  std::string GeoLatitude;
  std::string GeoLongitude;
  std::string City;
  std::string Country;
  std::string State;
  std::string ClassType;
  std::string RmDeviceUid;
  std::string CeaUuid;
  std::string DeviceClass;
  std::string VendorClass;
  std::string Vendor;
  std::string Model;
  std::string RmDevicePlatform;
  std::string RmPlatformVersion;
  std::string RmDeviceType;
  std::string RmPublicIp;
  int64_t AttachTime = 0;  // Unix milliseconds
  int64_t DetachTime = 0;  // Unix milliseconds
  std::string Mac;         // dotted form: a4.83.e7.12.34.56
  std::string NodeId;
  std::string HostName;
  std::string Os;
  std::vector<std::string> IpV4s;
  std::vector<std::string> IpV6s;
  std::string Subnet;
  std::string SerialNumber;
  std::string DiscoveredBy;
  std::string EventOpType;
  std::string AtHash;
  std::string SessionId;
  dplane::MalwarePublish MalwareEv;
  bool operator==(const HwSwInv&) const = default;
};

// The JSON object the cloud platform receives: empty and zero fields are left out,
// except "malwareEv", which is always present with all of its keys.
nlohmann::ordered_json ToJson(const HwSwInv& r);
// The same object as compact text.
std::string EncodeHwSwInv(const HwSwInv& r);

struct Inventory {
  std::map<std::string, NifBasic> Nifs;  // by MAC text
  std::map<std::string, std::string> Attrs;
  HwSwInv CoreInv;
};

// A platform profiler: builds the inventory of the machine it runs on.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // The MAC of the interface that holds the bare address ip; "" when none does.
  virtual std::string GetMacForIp(const std::string& ip) = 0;
  // Rebuilds the interface tables and returns a new inventory.
  virtual std::shared_ptr<Inventory> Inv() = 0;
};

using ProfilerFactory = std::function<std::unique_ptr<Profiler>()>;

// The macOS profiler (its report comes from the built-in sample on this platform) and
// the Linux profiler (the real one here).
std::unique_ptr<Profiler> CreateDarwinDevice();
std::unique_ptr<Profiler> CreateLxDevice();

// The captured device record, shared between the session threads.
class DeviceProfile {
 public:
  // Replaces the whole inventory (capture only).
  void Set(Inventory inv);
  // True once capture has stored a record.
  bool IsSet() const;
  // Consistent copies.
  Inventory Snapshot() const;
  HwSwInv Core() const;
  // Changes the record in place under the lock:
  // DevProfile.Update([](HwSwInv& r) { r.EventOpType = "Logout"; }).
  void Update(const std::function<void(HwSwInv&)>& fn);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  Inventory inv_;
};

extern DeviceProfile DevProfile;

// Start-up capture: picks the profiler from CEA_MOCK_PFM, builds DevProfile, copies
// the identity fields into dplane::CeaInfo and stores the property "mac".
void CaptureDeviceInventory();

// The values of CEA_MOCK_PFM the agent accepts: "", "darwin", "linux". The entry point
// refuses any other value before it starts anything.
bool ValidMockPlatform(const std::string& v);

}  // namespace device
