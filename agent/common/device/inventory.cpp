/*
 * Builds this machine's device record at start-up and keeps it for the session threads.
 * CaptureDeviceInventory reads CEA_MOCK_PFM, stores the mock flags and picks a profiler.
 * extractInventory then stores that profiler's Inv() in DevProfile, fills missing identity fields
 * from the device UUID, prints the record, and copies it into dplane::CeaInfo and the "mac"
 * property. Both profilers read the machine only through SystemSource callbacks, and each Inv()
 * rebuilds a locked interface table that GetMacForIp answers from. DeviceProfile serialises every
 * access to the shared record with one mutex and re-registers the masked session values after each
 * change.
 */
#include "common/device/inventory.h"

#include <cstdlib>
#include <ctime>
#include <exception>

#include "dplane/cea_info.h"
#include "platform/linux/oshooks_linux.h"
#include "util/cloud.h"
#include "util/geo.h"
#include "util/log.h"
#include "util/props.h"
#include "util/utils.h"

namespace device {

// The process-wide record; it stays empty and IsSet() stays false until extractInventory stores a
// profiler's result.
DeviceProfile DevProfile;

namespace {

// The mock state, written once by CaptureDeviceInventory and read through MockPlatform and MockHw,
// both under g_mockMu.
std::mutex g_mockMu;
std::string g_mockPlatform;
bool g_mockHw = false;

// A missing key and an empty value both give "", so fields fed from absent keys stay empty and
// ToJson leaves them out.
std::string Attr(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// Location fields from the geolocation keys of an attribute map.
void FillLocation(const std::map<std::string, std::string>& attrs, HwSwInv& r) {
  std::string loc = Attr(attrs, "loc");
  size_t comma = loc.find(',');
  // "loc" must hold exactly one comma: "52.5,13.4" gives latitude "52.5" and longitude "13.4",
  // while "1,2,3" or a value with no comma leaves both fields empty.
  if (comma != std::string::npos && loc.find(',', comma + 1) == std::string::npos) {
    r.GeoLatitude = loc.substr(0, comma);
    r.GeoLongitude = loc.substr(comma + 1);
  }
  r.City = Attr(attrs, "city");
  r.Country = Attr(attrs, "country");
  r.State = Attr(attrs, "region");
  r.RmPublicIp = Attr(attrs, "publicIp");
}

// The interface tables behind one lock, rebuilt at every Inv().
class nifLookup {
 public:
  // Both tables are replaced, and byMac is copied into the caller's inventory under the same lock,
  // so the inventory's Nifs always matches the table that MacForIp reads; copy may be null.
  void Rebuild(const std::vector<platform::NetIf>& ifs, std::map<std::string, NifBasic>* copy) {
    std::lock_guard<std::mutex> l(muNif);
    t_ = BuildNifTables(ifs);
    if (copy) *copy = t_.byMac;
  }
  std::string MacForIp(const std::string& ip) {
    std::lock_guard<std::mutex> l(muNif);
    auto it = t_.macByIp.find(ip);
    return it == t_.macByIp.end() ? "" : it->second;
  }

 private:
  std::mutex muNif;
  NifTables t_;
};

class ProfilerBase : public Profiler {
 public:
  ProfilerBase(SystemSource src, bool mockHw) : src_(std::move(src)), mockHw_(mockHw) {}
  // Each call runs a full Inv(), so the answer reflects the interfaces as they are now; the
  // inventory built along the way is dropped.
  std::string GetMacForIp(const std::string& ip) override {
    Inv();
    return nifs_.MacForIp(ip);
  }

 protected:
  // Lists the interfaces, rebuilds the tables and puts them into inv.
  std::vector<platform::NetIf> RefreshNifs(Inventory& inv) {
    // Without an Interfaces callback the listing is empty, so the tables and Nifs are emptied
    // rather than failing.
    std::vector<platform::NetIf> ifs = src_.Interfaces ? src_.Interfaces() : std::vector<platform::NetIf>{};
    nifs_.Rebuild(ifs, &inv.Nifs);
    return ifs;
  }

  SystemSource src_;
  bool mockHw_;
  nifLookup nifs_;
};

class dwDevice : public ProfilerBase {
 public:
  using ProfilerBase::ProfilerBase;
  std::shared_ptr<Inventory> Inv() override { return invHelper(); }

 private:
  // Without mockHw the map is empty, so the UUID, model and serial fields stay empty until
  // setMandatoryInvattrs fills the identity ones.
  std::map<std::string, std::string> getHwForDarwin() {
    if (mockHw_) return parseDarwinReport(MockDwBasicInv);
    // The system report comes from a macOS tool; this platform has none.
    LOG_ERROR("system_profiler is not available on this platform");
    return {};
  }

  std::string getMacForDarwin(const std::vector<platform::NetIf>& ifs) {
    // The mock MAC is already in dotted form and is returned without DottedMac.
    if (mockHw_) return "aa.bb.cc.dd.ee.ff";
    // The primary interface is the one of the default route.
    std::string primary = src_.DefaultRouteIf ? src_.DefaultRouteIf() : "";
    for (const auto& n : ifs) {
      if (!primary.empty() && n.name == primary) return DottedMac(n.mac);
    }
    LOG_FATALF("Unable to get interface 'en0' %s", "no interface of the default route");
    return "";
  }

  std::shared_ptr<Inventory> invHelper() {
    auto inv = std::make_shared<Inventory>();
    std::vector<platform::NetIf> ifs = RefreshNifs(*inv);
    auto report = getHwForDarwin();
    std::map<std::string, std::string> attrs;
    platform::HostFacts host = src_.Host ? src_.Host() : platform::HostFacts{};
    if (!host.hostName.empty()) attrs["hostName"] = host.hostName;
    // Report keys are written after hostName, so a report key of that name would replace the
    // host's value; Geo runs last and may overwrite any key.
    for (const auto& [k, v] : report) attrs[k] = v;
    if (src_.Geo) src_.Geo(attrs);
    HwSwInv& r = inv->CoreInv;
    FillLocation(attrs, r);
    r.ClassType = "IT";
    r.RmDeviceUid = Attr(attrs, "Hardware UUID");
    r.DeviceClass = "darwin";
    r.VendorClass = "Apple " + Attr(attrs, "Model Name");
    r.Vendor = "Apple";
    r.Model = Attr(attrs, "Model Identifier");
    r.Mac = getMacForDarwin(ifs);
    r.HostName = Attr(attrs, "hostName");
    r.Os = Attr(attrs, "System Version");
    r.SerialNumber = Attr(attrs, "Serial Number (system)");
    r.DiscoveredBy = "CEA";
    return inv;
  }
};

class lxDevice : public ProfilerBase {
 public:
  using ProfilerBase::ProfilerBase;
  std::shared_ptr<Inventory> Inv() override { return invHelper(); }

 private:
  // The firmware's system block: the built-in sample under the mock platform, the
  // firmware's own files otherwise (named as the report names them).
  std::map<std::string, std::string> getHwForLx(const std::map<std::string, std::string>& dmi) {
    if (mockHw_) return parseLxInfo(MockLxHwSw);
    std::map<std::string, std::string> m;
    // Only non-empty firmware values are copied, under the report's key names, so the renaming in
    // invHelper treats firmware and sample data alike.
    auto put = [&](const char* key, const char* file) {
      std::string v = Attr(dmi, file);
      if (!v.empty()) m[key] = v;
    };
    put("Manufacturer", "sys_vendor");
    put("Product Name", "product_name");
    put("Version", "product_version");
    put("Serial Number", "product_serial");
    put("UUID", "product_uuid");
    put("Family", "product_family");
    return m;
  }

  std::shared_ptr<Inventory> invHelper() {
    auto inv = std::make_shared<Inventory>();
    std::vector<platform::NetIf> ifs = RefreshNifs(*inv);

    // The record's MAC: the default-route interface, as the primary one; with the
    // mock platform, or without a default route, the lowest-index interface that has one.
    std::string mac;
    // The loop does not stop at a match, so if several listed interfaces carry the primary name,
    // the last one with a MAC wins.
    if (!mockHw_ && src_.DefaultRouteIf) {
      std::string primary = src_.DefaultRouteIf();
      for (const auto& n : ifs) {
        if (!primary.empty() && n.name == primary && !n.mac.empty()) mac = n.mac;
      }
    }
    // Example: lo (index 1, loopback) is skipped, eth0 (index 2) and wlan0 (index 3) both have
    // MACs, so eth0's MAC is taken; an index of 999999 or more is never chosen.
    if (mac.empty()) {
      unsigned lowest = 999999;
      for (const auto& n : ifs) {
        if (n.loopback || n.mac.empty() || n.index >= lowest) continue;
        lowest = n.index;
        mac = n.mac;
      }
    }

    std::map<std::string, std::string> attrs;
    std::map<std::string, std::string> dmi = src_.Dmi ? src_.Dmi() : std::map<std::string, std::string>{};
    // A missing or empty firmware file is only logged at debug level, and its attribute key stays
    // absent.
    auto fromDmi = [&](const char* attr, const char* file, const char* what) {
      std::string v = Attr(dmi, file);
      if (v.empty()) {
        LOG_DEBUGF("Unable to read %s (%s)", what, file);
        return;
      }
      attrs[attr] = v;
    };
    fromDmi("serialNumber", "chassis_serial", "chassis serial number");
    fromDmi("vendor", "chassis_vendor", "chassis vendor");
    fromDmi("biosVersion", "bios_version", "BIOS version");
    fromDmi("baseboardSerialNumber", "board_serial", "base board serial number");
    fromDmi("baseboardVersion", "board_version", "base board version");
    platform::HostFacts host = src_.Host ? src_.Host() : platform::HostFacts{};
    if (!host.hostName.empty()) attrs["hostName"] = host.hostName;
    LOG_INFOF("**** HW Info host=%s os=%s kernel=%s boot=%d", host.hostName, host.osName, host.kernel, host.bootTime);

    static const std::map<std::string, std::string> kRename = {{"UUID", "productUuid"},
                                                               {"Version", "productVersion"},
                                                               {"Serial Number", "serialNumber"},
                                                               {"Manufacturer", "vendor"}};
    // These values overwrite the chassis values from fromDmi; for example, product_serial replaces
    // chassis_serial as serialNumber. "Not Specified" entries are skipped so they cannot hide a
    // chassis value, and unrenamed keys such as "Product Name" keep their own names.
    for (const auto& [k, v] : getHwForLx(dmi)) {
      if (v == "Not Specified") continue;
      auto it = kRename.find(k);
      attrs[it == kRename.end() ? k : it->second] = v;
    }
    // With neither a chassis nor a product serial, the product UUID becomes the serial number;
    // product_uuid "abc" gives serialNumber "abc".
    if (Attr(attrs, "serialNumber").empty() && attrs.count("productUuid")) attrs["serialNumber"] = attrs["productUuid"];
    if (src_.Geo) src_.Geo(attrs);

    HwSwInv& r = inv->CoreInv;
    FillLocation(attrs, r);
    r.ClassType = "IT";
    r.RmDeviceUid = Attr(attrs, "productUuid");
    r.DeviceClass = "darwin";
    std::string vendor = Attr(attrs, "vendor");
    std::string version = Attr(attrs, "productVersion");
    // Vendor "Dell Inc." with version "1.2" gives "Dell Inc. 1.2"; with no vendor key it gives
    // "1.2" alone. Model also takes the version, not the product name.
    r.VendorClass = attrs.count("vendor") ? vendor + " " + version : version;
    r.Vendor = vendor;
    r.Model = version;
    r.Mac = DottedMac(mac);
    r.HostName = Attr(attrs, "hostName");
    // The mock platform is the sample machine, which names no OS.
    if (!mockHw_ && !host.osName.empty()) {
      // "Ubuntu 22.04" with kernel "5.15" gives "Ubuntu 22.04 (kernel 5.15)"; with no kernel, only
      // the OS name is used.
      r.Os = host.osName + (host.kernel.empty() ? "" : " (kernel " + host.kernel + ")");
    }
    r.SerialNumber = Attr(attrs, "serialNumber");
    r.DiscoveredBy = "CEA";
    return inv;
  }
};

}  // namespace

// --- JSON ---

nlohmann::ordered_json ToJson(const HwSwInv& r) {
  // ordered_json keeps insertion order, so the key order is the order of the calls below. The
  // helpers drop empty strings, empty lists and zero numbers, so an AttachTime of 0 is omitted.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&j](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&j](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  auto list = [&j](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  text("accountId", r.AccountId);
  text("geoLattitude", r.GeoLatitude);
  text("geoLongitude", r.GeoLongitude);
  text("city", r.City);
  text("country", r.Country);
  text("state", r.State);
  text("classType", r.ClassType);
  text("rmDeviceUid", r.RmDeviceUid);
  text("ceaUuid", r.CeaUuid);
  text("deviceClass", r.DeviceClass);
  text("vendorClass", r.VendorClass);
  text("vendor", r.Vendor);
  text("model", r.Model);
  text("rmDevicePlatform", r.RmDevicePlatform);
  text("rmPlatformVersion", r.RmPlatformVersion);
  text("rmDeviceType", r.RmDeviceType);
  text("rmPublicIp", r.RmPublicIp);
  num("attachTime", r.AttachTime);
  num("detachTime", r.DetachTime);
  text("mac", r.Mac);
  text("nodeId", r.NodeId);
  text("hostName", r.HostName);
  text("os", r.Os);
  list("ipV4s", r.IpV4s);
  list("ipV6s", r.IpV6s);
  text("subnet", r.Subnet);
  text("serialNumber", r.SerialNumber);
  text("discoveredBy", r.DiscoveredBy);
  text("eventOpType", r.EventOpType);
  text("atHash", r.AtHash);
  text("sessionId", r.SessionId);
  const dplane::MalwarePublish& m = r.MalwareEv;
  nlohmann::ordered_json mw = nlohmann::ordered_json::object();
  mw["malwarednsquery"] = m.DnsQuery;
  mw["malwaretype"] = m.MalwareType;
  mw["malwareclassifieddate"] = m.DateAdded;
  mw["malwareidentfier"] = m.MalwareDeclarationSource;
  mw["detectedtime"] = m.DetectedTime;
  mw["isitavirus"] = m.IsItAVirus;
  mw["virusname"] = m.VirusName;
  mw["infectedfilename"] = m.InfectedFileName;
  j["malwareEv"] = std::move(mw);
  return j;
}

std::string EncodeHwSwInv(const HwSwInv& r) { return util::EncodePayload(ToJson(r)); }

std::string LogText(const HwSwInv& r) {
  // The masking is applied to a copy, so the caller's record keeps the real session hash and id.
  HwSwInv c = r;
  c.AtHash = util::MaskSecret(c.AtHash);
  c.SessionId = util::MaskSecret(c.SessionId);
  return EncodeHwSwInv(c);
}

// --- the shared profile ---

void DeviceProfile::MaskSessionValues() {
  // Called only from Set and Update while mu_ is held, so the registrations always follow the
  // record's current token and id.
  atHashMasked_.Set(inv_.CoreInv.AtHash);
  sessionIdMasked_.Set(inv_.CoreInv.SessionId);
}

// The inventory is taken by value and moved in, so the caller's copy and the stored one share
// nothing.
void DeviceProfile::Set(Inventory inv) {
  std::lock_guard<std::mutex> l(mu_);
  inv_ = std::move(inv);
  set_ = true;
  MaskSessionValues();
}
bool DeviceProfile::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}
// Returns a copy, so callers read it after the lock is released without racing writers.
Inventory DeviceProfile::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return inv_;
}
HwSwInv DeviceProfile::Core() const {
  std::lock_guard<std::mutex> l(mu_);
  return inv_.CoreInv;
}
// fn runs with mu_ held; because std::mutex is not recursive, fn must not call another DevProfile
// method.
void DeviceProfile::Update(const std::function<void(HwSwInv&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  fn(inv_.CoreInv);
  MaskSessionValues();
}

// --- profilers and capture ---

SystemSource DefaultSystemSource() {
  SystemSource s;
  s.Interfaces = [] { return platform::ListInterfaces(); };
  // Host facts are read relative to the root path "/".
  s.Host = [] { return platform::ReadHostFacts("/"); };
  s.Dmi = [] { return platform::ReadDmi(); };
  s.DefaultRouteIf = [] { return platform::DefaultNetIfName(); };
  s.Geo = util::SetGeoLocation;
  return s;
}

std::unique_ptr<Profiler> CreateDarwinDevice(SystemSource src, bool mockHw) {
  return std::make_unique<dwDevice>(std::move(src), mockHw);
}
std::unique_ptr<Profiler> CreateLxDevice(SystemSource src, bool mockHw) {
  return std::make_unique<lxDevice>(std::move(src), mockHw);
}
// These read MockHw(), which is false until CaptureDeviceInventory stores the flag, so calling
// them earlier gives the real profilers.
std::unique_ptr<Profiler> CreateDarwinDevice() { return CreateDarwinDevice(DefaultSystemSource(), MockHw()); }
std::unique_ptr<Profiler> CreateLxDevice() { return CreateLxDevice(DefaultSystemSource(), MockHw()); }

std::string MockPlatform() {
  std::lock_guard<std::mutex> l(g_mockMu);
  return g_mockPlatform;
}
bool MockHw() {
  std::lock_guard<std::mutex> l(g_mockMu);
  return g_mockHw;
}

bool ValidMockPlatform(const std::string& v) { return v.empty() || v == "darwin" || v == "linux"; }

// CeaUuid is filled first so the other two can fall back to it. A serial of "0" counts as missing,
// and a CeaUuid that is already set is kept even if it differs from cvcUuid.
void setMandatoryInvattrs(HwSwInv& r, const std::string& cvcUuid) {
  if (r.CeaUuid.empty()) r.CeaUuid = cvcUuid;
  if (r.RmDeviceUid.empty()) r.RmDeviceUid = r.CeaUuid;
  if (r.SerialNumber.empty() || r.SerialNumber == "0") r.SerialNumber = r.CeaUuid;
}

void extractInventory(Profiler& p) {
  try {
    std::shared_ptr<Inventory> inv = p.Inv();
    // A null inventory is stored as an empty record, so the fallbacks below still give it identity
    // fields.
    DevProfile.Set(inv ? *inv : Inventory{});
    std::string uuid = util::GetCvcUuid();
    DevProfile.Update([&uuid](HwSwInv& r) {
      setMandatoryInvattrs(r, uuid);
      r.EventOpType = "Login";
    });
    // This copy is taken after Update, so the print, CeaInfo and the "mac" property all see the
    // completed record.
    HwSwInv r = DevProfile.Core();
    auto [pretty, err] = util::PrettyPrintJson(EncodeHwSwInv(r));
    if (err.empty()) {
      util::P("Device Inventory ", pretty);
    } else {
      // If pretty printing fails, the record is written as one line of LogText, with the session
      // values masked.
      std::fputs(util::Sprintf("Inventory: %v\n", LogText(r)).c_str(), stdout);
    }
    dplane::CeaInfo.Update([&r](dplane::ceaGlobalInfoData& d) {
      d.SerialNo = r.SerialNumber;
      d.Model = r.Model;
      d.PublicIp = r.RmPublicIp;
      d.GeoLatitude = r.GeoLatitude;
      d.GeoLongitude = r.GeoLongitude;
      d.State = dplane::kStateInitializing;
    });
    util::SetAppProperties({{"mac", r.Mac}});
  } catch (const std::exception& e) {
    LOG_ERRORF("extractInventory() - Recovered from Panic %v", e.what());
    LOG_INFO("Execution resumed.");
  }
}

void CaptureDeviceInventory() {
  // Unset and empty both mean no mock platform.
  const char* env = std::getenv("CEA_MOCK_PFM");
  std::string mock = env ? env : "";
  // A rejected value returns before the mock state is touched, if the fatal log returns at all.
  if (!ValidMockPlatform(mock)) {
    LOG_FATALF("CEA_MOCK_PFM=%q is not supported: leave it unset or empty, or set \"darwin\" or \"linux\"", mock);
    return;
  }
  {
    std::lock_guard<std::mutex> l(g_mockMu);
    g_mockPlatform = mock;
    // Either mock value turns on the sample hardware data.
    g_mockHw = !mock.empty();
  }
  std::unique_ptr<Profiler> p;
  if (mock.empty()) {
    // This platform's own profiler is the real one.
    p = CreateLxDevice();
  } else {
    util::P("CEA_MOCK_PFM=", mock);
    util::P("Mock: ", true);
    // "darwin" selects the macOS profiler with the sample report, and "linux" selects the Linux
    // profiler with the sample firmware block.
    p = mock == "darwin" ? CreateDarwinDevice() : CreateLxDevice();
  }
  extractInventory(*p);
}

}  // namespace device
