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

#include "dplane/malware.h"
#include "platform/linux/inventory.h"
#include "util/secrets.h"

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

// Where the profilers read the machine; the defaults read the running system, tests and
// fuzzers bind their own.
struct SystemSource {
  std::function<std::vector<platform::NetIf>()> Interfaces;
  std::function<platform::HostFacts()> Host;
  // Firmware identity files by name (see platform::ReadDmi).
  std::function<std::map<std::string, std::string>()> Dmi;
  // The interface of the default route ("" when there is none).
  std::function<std::string()> DefaultRouteIf;
  // Adds the geolocation keys to an attribute map (util::SetGeoLocation).
  std::function<void(std::map<std::string, std::string>&)> Geo;
};
SystemSource DefaultSystemSource();

// The macOS profiler (on this platform only reachable with the built-in sample report)
// and the Linux profiler (the real one here; mockHw takes its "System Information" from
// the built-in sample instead of the firmware).
std::unique_ptr<Profiler> CreateDarwinDevice();
std::unique_ptr<Profiler> CreateLxDevice();
std::unique_ptr<Profiler> CreateDarwinDevice(SystemSource src, bool mockHw);
std::unique_ptr<Profiler> CreateLxDevice(SystemSource src, bool mockHw);

// --- the parsers of outside text, as plain functions ---

// The key/value lines of a report section: the first line that starts (after optional
// white space) with header opens it, and it runs until the first line that is no
// "key: value" line. headerAtStart: the header must start the line. Empty when the
// header never occurs.
std::map<std::string, std::string> parseInfo(const std::vector<std::string>& lines, const std::string& header,
                                             bool headerAtStart = false);
// The "Hardware Overview:" and "System Software Overview:" sections of a system
// report, merged (the second wins).
std::map<std::string, std::string> parseDarwinReport(std::string_view report);
// The "System Information" block of a firmware table report.
std::map<std::string, std::string> parseLxInfo(std::string_view report);
// The built-in sample reports of the mock platforms.
extern const std::string_view MockDwBasicInv;
extern const std::string_view MockLxHwSw;

// The interface tables built from a listing: by MAC, and bare address -> MAC.
struct NifTables {
  std::map<std::string, NifBasic> byMac;
  std::map<std::string, std::string> macByIp;
};
NifTables BuildNifTables(const std::vector<platform::NetIf>& ifs);

// "AA:BB:..." -> "aa.bb...".
std::string DottedMac(const std::string& mac);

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
  // The record's session token and id are masked in every line while it holds them.
  void MaskSessionValues();

  mutable std::mutex mu_;
  bool set_ = false;
  Inventory inv_;
  util::SecretRegistration atHashMasked_;     // guarded by mu_
  util::SecretRegistration sessionIdMasked_;  // guarded by mu_
};

extern DeviceProfile DevProfile;

// The values of CEA_MOCK_PFM (set once, by capture).
std::string MockPlatform();
bool MockHw();

// The record in one line for the log, the session hash and id masked.
std::string LogText(const HwSwInv& r);

// Start-up capture: picks the profiler from CEA_MOCK_PFM, builds DevProfile, copies
// the identity fields into dplane::CeaInfo and stores the property "mac". A value of
// CEA_MOCK_PFM other than "", "darwin" and "linux" ends the agent (fatal, status 1):
// without a profiler there would be no device record for the session to send.
void CaptureDeviceInventory();
// The capture step proper with a given profiler (tests).
void extractInventory(Profiler& p);
// Fills the identity fields a profiler left empty from the persistent device UUID.
void setMandatoryInvattrs(HwSwInv& r, const std::string& cvcUuid);

bool ValidMockPlatform(const std::string& v);

}  // namespace device
