/*
 * Exercises the device inventory from the bottom up: the section parser, the interface tables, the
 * profilers, the JSON encoding against golden files, the capture step and DeviceProfile's locking.
 * The profilers read a FakeMachine through a SystemSource of callbacks. They are built by
 * CreateDarwinDevice or CreateLxDevice with a mock flag, and as the expectations show, that flag
 * puts the sample reports in place of the firmware and host values. Capture tests run in a scoped
 * app directory holding a config file, so the property writes stay inside it.
 */
#include "common/device/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dplane/cea_info.h"
#include "util/props.h"
#include "util/testutil.h"
#include "util/utils.h"

namespace device {
namespace {

using Map = std::map<std::string, std::string>;

// Golden files live under the directory the build passes in CEA_DEVICE_TESTDATA.
std::string Golden(const std::string& name) { return std::string(CEA_DEVICE_TESTDATA) + "/" + name; }

// parseInfo skips to the first line that starts with the header, leading blanks allowed unless
// atStart is set. From the next line on, it copies key and value pairs until the first line
// MatchKeyValue rejects.
TEST(ReportSectionTest, KeyValueLinesOfOneSection) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string header;
    bool atStart;
    Map want;
  };
  // Traces through MatchKeyValue: in "  K:   " every blank after the colon is skipped, so v is
  // reset to the last index and the value is " ". In "  : v" the colon sits where the leading
  // blanks end, so the key starts one blank earlier and is " ". In ": v" the colon is at index 0,
  // so there is no blank to borrow, the line is rejected and the section is empty. Only leading
  // blanks of a value are skipped, which is why "10:20:30  " keeps its tail.
  const std::vector<Case> cases = {
      {"indented header, ends at a heading with nothing after its colon",
       {"Hardware:", "  Hardware Overview:", "    Model Name: Book", "    Serial: 42", "Software:", "    X: y"},
       "Hardware Overview:",
       false,
       {{"Model Name", "Book"}, {"Serial", "42"}}},
      {"trailing blanks stay in the value, the key ends at the first colon",
       {"Hardware Overview:", "  Time: 10:20:30  ", "  Key :  v"},
       "Hardware Overview:",
       false,
       {{"Time", "10:20:30  "}, {"Key ", "v"}}},
      {"a value of blanks keeps one blank",
       {"Hardware Overview:", "  K:   "},
       "Hardware Overview:",
       false,
       {{"K", " "}}},
      {"a line opening with a colon after blanks has a one-blank key",
       {"Hardware Overview:", "  : v", "K: w"},
       "Hardware Overview:",
       false,
       {{" ", "v"}, {"K", "w"}}},
      {"a colon at the very start ends the section",
       {"Hardware Overview:", ": v", "K: w"},
       "Hardware Overview:",
       false,
       {}},
      {"first occurrence of the header only", {"H", "a: 1", "x", "H", "b: 2"}, "H", false, {{"a", "1"}}},
      {"missing header", {"Other:", "a: 1"}, "Hardware Overview:", false, {}},
      {"header must start the line",
       {"  System Information", "\tA: 1", "System Information", "\tB: 2"},
       "System Information",
       true,
       {{"B", "2"}}},
      {"the header line itself is no data and a later key wins",
       {"System Information: x", "\tA: 1", "\tA: 2"},
       "System Information",
       true,
       {{"A", "2"}}},
      {"empty text", {""}, "H", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInfo(c.lines, c.header, c.atStart), c.want) << c.name;
  }
}

TEST(ReportSectionTest, SampleReports) {
  Map dw = parseDarwinReport(MockDwBasicInv);
  EXPECT_EQ(dw["Model Name"], "MacBook Pro");
  EXPECT_EQ(dw["Model Identifier"], "MacBookPro16,1");
  EXPECT_EQ(dw["Serial Number (system)"], "C02ZK0TSMD6T");
  EXPECT_EQ(dw["Hardware UUID"], "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(dw["System Version"], "macOS 13.4 (22F66)");
  EXPECT_EQ(dw["Time since boot"], "3 days, 2 hours, 11 minutes");
  // Sections after the two overviews do not leak in.
  EXPECT_EQ(dw.count("Type"), 0u);
  EXPECT_EQ(dw.count("Time Format"), 0u);
  // The 25 keys are the 16 lines of the hardware section plus the 9 of the software section.
  EXPECT_EQ(dw.size(), 25u);

  // CRLF line ends and blank lines inside a section; the software section wins a key.
  Map m = parseDarwinReport(
      "Hardware Overview:\r\n\r\n  Memory: 8 GB\r\n  Shared: hw\r\nSoftware:\r\n"
      "System Software Overview:\r\n  Shared: sw\r\n");
  // MatchKeyValue keeps trailing blanks, '\r' among them, so "8 GB" without a carriage return
  // relies on the line splitter dropping it. "Shared" ends as "sw" because parseDarwinReport
  // assigns the software section's pairs over the hardware map. "Software:" ends the hardware
  // section, since nothing follows its colon.
  EXPECT_EQ(m, (Map{{"Memory", "8 GB"}, {"Shared", "sw"}}));

  // Only the System Information block appears: the block before the header is skipped, and parsing
  // stops at the first line after it without a key and value.
  Map lx = parseLxInfo(MockLxHwSw);
  EXPECT_EQ(lx, (Map{{"Manufacturer", "Northwind Systems"},
                     {"Product Name", "NW-Server 220"},
                     {"Version", "NW220-R3"},
                     {"Serial Number", "NWS-4711-0815"},
                     {"UUID", "9f3c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                     {"Family", "Not Specified"}}));
}

TEST(InterfaceTablesTest, AddressesByFamilyAndSharedMacs) {
  std::vector<platform::NetIf> ifs = {
      {"lo", 1, true, "", {"127.0.0.1/8", "::1/128"}},
      {"eth0", 2, false, "a4:83:e7:12:34:56", {"192.168.1.5/24", "fe80::1/64", "fd00::5/8", "10.0.0.9"}},
      {"eth0.10", 5, false, "a4:83:e7:12:34:56", {"10.10.0.5/16"}},
      {"wlan0", 3, false, "02:00:00:00:00:01", {}},
      {"tun0", 4, false, "", {"100.64.0.2/32"}},
  };
  NifTables t = BuildNifTables(ifs);
  ASSERT_EQ(t.byMac.size(), 1u);  // wlan0 has no address, lo and tun0 no hardware address
  // eth0 and eth0.10 share one MAC. try_emplace sets Name only for the first interface, and the
  // addresses of both land in the same entry.
  const NifBasic& n = t.byMac.at("a4:83:e7:12:34:56");
  EXPECT_EQ(n.Name, "eth0");
  EXPECT_EQ(n.IpV4s, (std::map<std::string, bool>{{"192.168.1.5/24", true}, {"10.10.0.5/16", true}}));
  // "fd00::5/8" counts as IPv6 because the address holds a colon, even though its prefix is short.
  EXPECT_EQ(n.IpV6s, (std::map<std::string, bool>{{"fe80::1/64", true}, {"fd00::5/8", true}}));
  EXPECT_EQ(t.macByIp, (Map{{"192.168.1.5", "a4:83:e7:12:34:56"},
                            {"fe80::1", "a4:83:e7:12:34:56"},
                            {"fd00::5", "a4:83:e7:12:34:56"},
                            {"10.10.0.5", "a4:83:e7:12:34:56"}}));
  // DottedMac replaces colons with dots and lowers capitals, nothing else.
  EXPECT_EQ(DottedMac("A4:83:E7:12:34:56"), "a4.83.e7.12.34.56");
}

// A machine as the profilers see it.
struct FakeMachine {
  // ens3 has the lower index (2) but comes after ens4 in the list. Its MAC has capitals, which
  // appear lowered in the record.
  std::vector<platform::NetIf> ifs = {
      {"lo", 1, true, "", {"127.0.0.1/8"}},
      {"ens4", 3, false, "52:54:00:aa:bb:03", {"10.1.0.7/24"}},
      {"ens3", 2, false, "52:54:00:AA:BB:02", {"192.0.2.10/24"}},
  };
  std::string defaultIf = "ens4";
  Map dmi = {{"chassis_serial", "CH-1"},
             {"chassis_vendor", "Chassis Co"},
             {"bios_version", "1.2.3"},
             {"board_serial", "BRD-9"},
             {"board_version", "rev B"}};
  Map geo = {{"publicIp", "203.0.113.9"}, {"loc", "48.8566,2.3522"}, {"city", "Paris"},
             {"country", "FR"},           {"region", "IDF"},         {"timezone", "Europe/Paris"}};
  platform::HostFacts host{"build-host", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", 1700000000};

  // Each callback captures this and reads the fields at call time. A profiler therefore sees later
  // changes to the FakeMachine, and the FakeMachine must outlive every profiler made from its
  // SystemSource.
  SystemSource Source() const {
    SystemSource s;
    s.Interfaces = [this] { return ifs; };
    s.Host = [this] { return host; };
    s.Dmi = [this] { return dmi; };
    s.DefaultRouteIf = [this] { return defaultIf; };
    s.Geo = [this](Map& m) {
      for (const auto& [k, v] : geo) m[k] = v;
    };
    return s;
  }
};

TEST(ProfilerTest, DarwinSampleWithRealInterfaces) {
  FakeMachine fm;
  // With the mock flag the record's MAC does not come from fm.ifs. VendorClass is "Apple" joined
  // to the report's model name, and the location is split from "48.8566,2.3522".
  auto inv = CreateDarwinDevice(fm.Source(), true)->Inv();
  const HwSwInv& r = inv->CoreInv;
  EXPECT_EQ(r.Mac, "aa.bb.cc.dd.ee.ff");
  EXPECT_EQ(r.HostName, "build-host");
  EXPECT_EQ(r.VendorClass, "Apple MacBook Pro");
  EXPECT_EQ(r.Vendor, "Apple");
  EXPECT_EQ(r.Model, "MacBookPro16,1");
  EXPECT_EQ(r.Os, "macOS 13.4 (22F66)");
  EXPECT_EQ(r.SerialNumber, "C02ZK0TSMD6T");
  EXPECT_EQ(r.RmDeviceUid, "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(r.DeviceClass, "darwin");
  EXPECT_EQ(r.GeoLatitude, "48.8566");
  EXPECT_EQ(r.GeoLongitude, "2.3522");
  EXPECT_EQ(r.State, "IDF");
  // The two Nifs are ens4 and ens3; lo has no MAC.
  EXPECT_EQ(inv->Nifs.size(), 2u);
  EXPECT_TRUE(inv->Attrs.empty());
}

TEST(ProfilerTest, LinuxFirmwareValuesAndFallbacks) {
  struct Case {
    const char* name;
    bool mock;
    Map dmi;
    std::string wantVendorClass, wantVendor, wantModel, wantSerial, wantUid;
  };
  Map chassis = {{"chassis_serial", "CH-1"}, {"chassis_vendor", "Chassis Co"}};
  // Traces of the fallbacks. The serial is product_serial, else chassis_serial, else product_uuid.
  // The vendor is sys_vendor, else chassis_vendor, and "Not Specified" counts as absent.
  // VendorClass joins the vendor, a blank and the model, so "Chassis Co" with no model gives
  // "Chassis Co ". A missing vendor gives the model alone, for example "v". With the mock flag the
  // sample report wins over the chassis values, and Os stays empty.
  const std::vector<Case> cases = {
      {"sample report over the firmware's chassis values", true, chassis, "Northwind Systems NW220-R3",
       "Northwind Systems", "NW220-R3", "NWS-4711-0815", "9f3c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
      {"firmware files",
       false,
       {{"chassis_serial", "CH-1"},
        {"sys_vendor", "QEMU"},
        {"product_version", "pc-q35-7.2"},
        {"product_serial", "QS-1"},
        {"product_uuid", "u-1"}},
       "QEMU pc-q35-7.2",
       "QEMU",
       "pc-q35-7.2",
       "QS-1",
       "u-1"},
      {"no system serial: the chassis serial stays",
       false,
       {{"chassis_serial", "CH-1"}, {"product_uuid", "u-2"}, {"product_version", "v"}},
       "v",
       "",
       "v",
       "CH-1",
       "u-2"},
      {"no serial anywhere: the product UUID", false, {{"product_uuid", "u-3"}}, "", "", "", "u-3", "u-3"},
      {"chassis vendor only", false, {{"chassis_vendor", "Chassis Co"}}, "Chassis Co ", "Chassis Co", "", "", ""},
      {"\"Not Specified\" is not copied",
       false,
       {{"chassis_vendor", "Chassis Co"}, {"sys_vendor", "Not Specified"}, {"product_version", "Not Specified"}},
       "Chassis Co ",
       "Chassis Co",
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    FakeMachine fm;
    fm.dmi = c.dmi;
    auto inv = CreateLxDevice(fm.Source(), c.mock)->Inv();
    const HwSwInv& r = inv->CoreInv;
    EXPECT_EQ(r.VendorClass, c.wantVendorClass) << c.name;
    EXPECT_EQ(r.Vendor, c.wantVendor) << c.name;
    EXPECT_EQ(r.Model, c.wantModel) << c.name;
    EXPECT_EQ(r.SerialNumber, c.wantSerial) << c.name;
    EXPECT_EQ(r.RmDeviceUid, c.wantUid) << c.name;
    EXPECT_EQ(r.HostName, "build-host") << c.name;
    EXPECT_EQ(r.Os, c.mock ? "" : "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)") << c.name;
  }
}

TEST(ProfilerTest, LinuxRecordMac) {
  struct Case {
    const char* name;
    bool mock;
    std::string defaultIf;
    std::string want;
  };
  // The MAC is that of the default-route interface when it has one. Otherwise it belongs to the
  // lowest-index interface with a MAC, ens3 at index 2. On the mock platform the default route is
  // not consulted.
  const std::vector<Case> cases = {
      {"default-route interface", false, "ens4", "52.54.00.aa.bb.03"},
      {"no default route: lowest index with a MAC", false, "", "52.54.00.aa.bb.02"},
      {"default route over an interface without MAC", false, "lo", "52.54.00.aa.bb.02"},
      {"mock platform: lowest index", true, "ens4", "52.54.00.aa.bb.02"},
  };
  for (const auto& c : cases) {
    FakeMachine fm;
    fm.defaultIf = c.defaultIf;
    EXPECT_EQ(CreateLxDevice(fm.Source(), c.mock)->Inv()->CoreInv.Mac, c.want) << c.name;
  }
  FakeMachine none;
  none.ifs = {{"lo", 1, true, "", {"127.0.0.1/8"}}};
  // No interface with a MAC leaves the record's MAC empty.
  EXPECT_EQ(CreateLxDevice(none.Source(), false)->Inv()->CoreInv.Mac, "");
}

TEST(ProfilerTest, LocationFromGeolocationKeys) {
  struct Case {
    std::string loc;
    bool present;
    std::string lat, lng;
  };
  // "loc" must split into exactly two parts at commas. "1,2,3" and "12.5" leave both coordinates
  // empty, and "," yields two empty parts. City and public IP are set whatever "loc" holds.
  const std::vector<Case> cases = {
      {"1.5,-2.25", true, "1.5", "-2.25"},
      {"", false, "", ""},
      {"1,2,3", true, "", ""},
      {"12.5", true, "", ""},
      {",", true, "", ""},
  };
  for (const auto& c : cases) {
    FakeMachine fm;
    if (c.present) {
      fm.geo["loc"] = c.loc;
    } else {
      fm.geo.erase("loc");
    }
    HwSwInv r = CreateLxDevice(fm.Source(), true)->Inv()->CoreInv;
    EXPECT_EQ(r.GeoLatitude, c.lat) << c.loc;
    EXPECT_EQ(r.GeoLongitude, c.lng) << c.loc;
    EXPECT_EQ(r.City, "Paris");
    EXPECT_EQ(r.RmPublicIp, "203.0.113.9");
  }
}

// Changing fm.ifs after the profiler exists changes the lookups. The tables are built again from
// the interface list at each call rather than kept from creation.
TEST(ProfilerTest, MacForIpRefreshesTheTables) {
  FakeMachine fm;
  auto p = CreateLxDevice(fm.Source(), false);
  EXPECT_EQ(p->GetMacForIp("10.1.0.7"), "52:54:00:aa:bb:03");
  EXPECT_EQ(p->GetMacForIp("10.1.0.8"), "");
  fm.ifs[1].addrs = {"10.1.0.8/24"};
  EXPECT_EQ(p->GetMacForIp("10.1.0.8"), "52:54:00:aa:bb:03");
  EXPECT_EQ(p->GetMacForIp("10.1.0.7"), "");
}

TEST(DeviceRecordJsonTest, GoldenRecord) {
  HwSwInv r;
  r.AccountId = "alice@example.com";
  r.GeoLatitude = "48.8566";
  r.GeoLongitude = "2.3522";
  r.City = "Paris";
  r.Country = "FR";
  r.State = "IDF";
  r.ClassType = "IT";
  r.RmDeviceUid = "9f3c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  r.CeaUuid = "0b0e5b3e-1111-4222-8333-944455556666";
  r.DeviceClass = "darwin";
  // The '<', '>' and '&' in these values pin down, through the golden file, how the encoder
  // escapes them.
  r.VendorClass = "Northwind <Systems> & Co NW220-R3";
  r.Vendor = "Northwind <Systems> & Co";
  r.Model = "NW220-R3";
  r.RmPublicIp = "203.0.113.9";
  r.AttachTime = 1700000000000;
  r.Mac = "52.54.00.aa.bb.03";
  r.NodeId = "70000";
  r.HostName = "build-host";
  r.Os = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)";
  r.IpV4s = {"100.64.0.2"};
  r.SerialNumber = "NWS-4711-0815";
  r.DiscoveredBy = "CEA";
  r.EventOpType = "Login";
  r.AtHash = "tok-123";
  r.SessionId = "sess-9";
  r.MalwareEv.DnsQuery = "bad.example";
  r.MalwareEv.MalwareType = "trojan";
  r.MalwareEv.DateAdded = "2024-01-31";
  r.MalwareEv.MalwareDeclarationSource = "feed";
  r.MalwareEv.DetectedTime = 1700000001000;
  std::string want = util::testing::ReadFile(Golden("device_record.json"));
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(EncodeHwSwInv(r), want);

  // The log form never shows the session values.
  std::string log = LogText(r);
  EXPECT_EQ(log.find("tok-123"), std::string::npos);
  EXPECT_EQ(log.find("sess-9"), std::string::npos);
}

// Adds what the first golden record leaves unset: DetachTime, IpV6s, Subnet, the platform fields
// and the virus fields of MalwareEv.
TEST(DeviceRecordJsonTest, GoldenRecordWithEveryField) {
  HwSwInv r;
  r.AccountId = "bob";
  r.GeoLatitude = "-19.015438";
  r.GeoLongitude = "29.154857";
  r.City = "Harare";
  r.Country = "ZW";
  r.State = "HA";
  r.ClassType = "IT";
  r.RmDeviceUid = "uid-1";
  r.CeaUuid = "cea-1";
  r.DeviceClass = "darwin";
  r.VendorClass = "Vendor Model";
  r.Vendor = "Vendor";
  r.Model = "Model";
  r.RmDevicePlatform = "platform";
  r.RmPlatformVersion = "13.4";
  r.RmDeviceType = "laptop";
  r.RmPublicIp = "198.51.100.7";
  r.AttachTime = 1700000000000;
  r.DetachTime = 1700000100000;
  r.Mac = "aa.bb.cc.dd.ee.ff";
  r.NodeId = "4711";
  r.HostName = "host";
  r.Os = "os 1";
  r.IpV4s = {"100.64.0.2", "192.0.2.5/24"};
  r.IpV6s = {"fd00::5/64"};
  r.Subnet = "100.64.0.0/10";
  r.SerialNumber = "SN-1";
  r.DiscoveredBy = "CEA";
  r.EventOpType = "Logout";
  r.AtHash = "h";
  r.SessionId = "s";
  r.MalwareEv.DetectedTime = 1700000002000;
  r.MalwareEv.IsItAVirus = true;
  r.MalwareEv.VirusName = "Eicar-Test-Signature";
  r.MalwareEv.InfectedFileName = "/home/u/eicar.com";
  std::string want = util::testing::ReadFile(Golden("device_record_full.json"));
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(EncodeHwSwInv(r), want);
}

TEST(DeviceRecordJsonTest, FreshRecordLeavesEmptyFieldsOut) {
  HwSwInv r;
  r.CeaUuid = "u";
  r.DeviceClass = "darwin";
  r.ClassType = "IT";
  r.DiscoveredBy = "CEA";
  r.EventOpType = "Login";
  // At the top level, empty strings and zero times are left out. malwareEv is written with all its
  // keys even when they are empty, false or zero.
  EXPECT_EQ(EncodeHwSwInv(r),
            R"({"classType":"IT","ceaUuid":"u","deviceClass":"darwin","discoveredBy":"CEA","eventOpType":"Login",)"
            R"("malwareEv":{"malwarednsquery":"","malwaretype":"","malwareclassifieddate":"","malwareidentfier":"",)"
            R"("detectedtime":0,"isitavirus":false,"virusname":"","infectedfilename":""}})");
}

class CaptureTest : public ::testing::Test {
 protected:
  // dir_ is built before SetUp runs, so config.properties is created inside the scoped app
  // directory.
  void SetUp() override { util::createAppDataFile("config.properties"); }
  util::testing::ScopedAppDir dir_;
};

TEST_F(CaptureTest, IdentityFieldsRecordAndProperty) {
  FakeMachine fm;
  auto p = CreateDarwinDevice(fm.Source(), true);
  // extractInventory fills the global DevProfile and dplane::CeaInfo, and it stores the record's
  // MAC as the "mac" app property.
  extractInventory(*p);
  ASSERT_TRUE(DevProfile.IsSet());
  HwSwInv r = DevProfile.Core();
  EXPECT_EQ(r.CeaUuid, util::GetCvcUuid());
  EXPECT_EQ(r.EventOpType, "Login");
  EXPECT_EQ(r.RmDeviceUid, "6B29FC40-CA47-1067-B31D-00DD010662DA");
  dplane::ceaGlobalInfoData d = dplane::CeaInfo.Get();
  EXPECT_EQ(d.SerialNo, "C02ZK0TSMD6T");
  EXPECT_EQ(d.Model, "MacBookPro16,1");
  EXPECT_EQ(d.PublicIp, "203.0.113.9");
  EXPECT_EQ(d.GeoLatitude, "48.8566");
  EXPECT_EQ(d.GeoLongitude, "2.3522");
  EXPECT_EQ(d.State, dplane::kStateInitializing);
  EXPECT_EQ(util::GetAppProperty("mac"), "aa.bb.cc.dd.ee.ff");
}

TEST(MandatoryAttrsTest, UuidFillsMissingIdentity) {
  struct Case {
    std::string serial, uid, ceaUuid;
    std::string wantSerial, wantUid, wantCeaUuid;
  };
  // Traces: a serial of "" or "0" counts as missing, but "00" does not. A missing serial or device
  // UID takes CeaUuid when one is set, otherwise the given "U". An empty CeaUuid takes "U". So
  // "0", "", "mine" ends with all three fields equal to "mine".
  const std::vector<Case> cases = {
      {"", "", "", "U", "U", "U"},
      {"0", "hw", "", "U", "hw", "U"},
      {"S", "", "", "S", "U", "U"},
      {"00", "hw", "mine", "00", "hw", "mine"},
      {"0", "", "mine", "mine", "mine", "mine"},
  };
  for (const auto& c : cases) {
    HwSwInv r;
    r.SerialNumber = c.serial;
    r.RmDeviceUid = c.uid;
    r.CeaUuid = c.ceaUuid;
    setMandatoryInvattrs(r, "U");
    EXPECT_EQ(r.SerialNumber, c.wantSerial) << c.serial;
    EXPECT_EQ(r.RmDeviceUid, c.wantUid) << c.serial;
    EXPECT_EQ(r.CeaUuid, c.wantCeaUuid) << c.serial;
  }
}

TEST_F(CaptureTest, ProfilerFaultLeavesAgentRunning) {
  struct Broken : Profiler {
    std::string GetMacForIp(const std::string&) override { return ""; }
    std::shared_ptr<Inventory> Inv() override { throw std::runtime_error("boom"); }
  } broken;
  // The test passes only if the exception from Inv is caught inside extractInventory.
  extractInventory(broken);  // logs and returns
}

TEST(CaptureDeathTest, UnknownMockPlatformIsRefused) {
  EXPECT_TRUE(ValidMockPlatform(""));
  EXPECT_TRUE(ValidMockPlatform("darwin"));
  EXPECT_TRUE(ValidMockPlatform("linux"));
  // The platform name is compared case-sensitively.
  EXPECT_FALSE(ValidMockPlatform("Linux"));
  // The statement runs in the death-test child process, so the setenv does not reach the other
  // tests. An unknown CEA_MOCK_PFM makes CaptureDeviceInventory exit with code 1.
  EXPECT_EXIT(
      {
        ::setenv("CEA_MOCK_PFM", "windows", 1);
        CaptureDeviceInventory();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(DeviceProfileTest, ReadersSeeWholeUpdates) {
  DeviceProfile prof;
  prof.Set(Inventory{});
  std::atomic<bool> stop{false};
  // Each Update sets NodeId and AccountId to the same number in one call. A Core copy taken
  // halfway through an update would show them unequal and fail the assertion. Snapshot is encoded
  // at the same time to exercise a second reader.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      prof.Update([i](HwSwInv& r) {
        r.NodeId = std::to_string(i);
        r.AccountId = std::to_string(i);
      });
    }
    stop = true;
  });
  while (!stop) {
    HwSwInv r = prof.Core();
    ASSERT_EQ(r.NodeId, r.AccountId);
    (void)EncodeHwSwInv(prof.Snapshot().CoreInv);
  }
  writer.join();
}

}  // namespace
}  // namespace device
