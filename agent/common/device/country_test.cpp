/*
 * Tests the built-in country table, the CSV parser and case folding, then setting, showing and
 * clearing the override, its log lines, and the login refresh. LocationTest resets every override
 * global, the geolocation record and the agent record before and after each test. This lets the
 * tests run in any order.
 */
#include "common/device/country.h"

#include <gtest/gtest.h>

#include "common/device/inventory.h"
#include "dplane/cea_info.h"
#include "util/geo.h"
#include "util/log.h"
#include "util/props.h"
#include "util/testutil.h"

namespace device {
namespace {

TEST(CountryTableTest, ShapeOfTheBuiltInTable) {
  // The table's byte size and record count are pinned, so any edit to the table must update both
  // numbers.
  EXPECT_EQ(kCountriesCsv.size(), 8496u);
  EXPECT_EQ(kCountriesCsv.substr(0, kCountriesCsv.find('\n')), "country,latitude,longitude,name");
  EXPECT_EQ(kCountriesCsv.back(), '\n');
  CsvResult csv = ParseCsv(kCountriesCsv);
  ASSERT_EQ(csv.error, "");
  // This is the header plus 245 country records.
  ASSERT_EQ(csv.records.size(), 246u);
  std::set<std::string> names;
  for (size_t i = 1; i < csv.records.size(); ++i) {
    const auto& r = csv.records[i];
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].size(), 2u);
    if (i > 1) {
      // A strict less-than proves the codes are ascending with no duplicates.
      EXPECT_LT(csv.records[i - 1][0], r[0]) << "codes in ascending order, each once";
    }
    std::string folded;
    // Only ASCII letters are lowered here, which is enough to catch names that differ only in
    // ASCII case.
    for (char c : r[3]) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(names.insert(folded).second) << r[3];
  }
  EXPECT_EQ(csv.records[1][0], "AD");
  EXPECT_EQ(csv.records.back()[0], "ZW");
}

TEST(CountryTableTest, PinnedRecordsAndLookups) {
  struct Case {
    const char* name;
    CountryCoords want;
  };
  // UM matches but has empty coordinates. "name" fails because the header is skipped. "Indi" fails
  // because EqualFold needs both texts used up. "CÔTE D'IVOIRE" needs Latin-1 folding.
  const std::vector<Case> cases = {
      {"Andorra", {"42.546245", "1.601554", "AD"}},
      {"united arab EMIRATES", {"23.424076", "53.847818", "AE"}},
      {"india", {"20.593684", "78.96288", "IN"}},
      {"U.S. Minor Outlying Islands", {"", "", "UM"}},
      {"Zimbabwe", {"-19.015438", "29.154857", "ZW"}},
      {"CÔTE D'IVOIRE", {"7.539989", "-5.54708", "CI"}},
      {"Atlantis", {"", "", ""}},
      {"name", {"", "", ""}},  // the header is no record
      {"", {"", "", ""}},
      {"Indi", {"", "", ""}},
  };
  for (const auto& c : cases) {
    CountryCoords got = readCountriesCsv(c.name);
    EXPECT_EQ(got.lat, c.want.lat) << c.name;
    EXPECT_EQ(got.lng, c.want.lng) << c.name;
    EXPECT_EQ(got.cnty, c.want.cnty) << c.name;
  }
  // Quoted names are written as the file gives them.
  EXPECT_NE(kCountriesCsv.find("AE,23.424076,53.847818,\"United Arab Emirates\"\n"), std::string_view::npos);
  EXPECT_NE(kCountriesCsv.find("UM,,,\"U.S. Minor Outlying Islands\"\n"), std::string_view::npos);
}

TEST(CsvTest, ParserCases) {
  struct Case {
    const char* text;
    std::vector<std::vector<std::string>> want;
    bool ok;
  };
  // The cases are: a blank CRLF line skipped; a quoted comma and doubled quotes; an empty last
  // field; a quoted line break with no final newline; a wrong field count; a bare quote; text
  // after a closing quote; an unclosed quote; empty input with no records and no error; and two
  // empty fields.
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, true},
      {"a,b\r\n\r\n\"x, \"\"y\"\"\",\n", {{"a", "b"}, {"x, \"y\"", ""}}, true},
      {"a,b\n\"multi\nline\",2", {{"a", "b"}, {"multi\nline", "2"}}, true},
      {"a,b\n1,2,3\n", {}, false},
      {"a,b\n1\"x,2\n", {}, false},
      {"a,b\n\"1\"x,2\n", {}, false},
      {"a,b\n\"open,2\n", {}, false},
      {"", {}, true},
      {",\n", {{"", ""}}, true},
  };
  for (const auto& c : cases) {
    CsvResult r = ParseCsv(c.text);
    EXPECT_EQ(r.error.empty(), c.ok) << c.text << " " << r.error;
    EXPECT_EQ(r.records, c.want) << c.text;
  }
  EXPECT_TRUE(EqualFold("São Tomé and Príncipe", "SÃO TOMÉ AND PRÍNCIPE"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  // é does not fold to e, so accents must match.
  EXPECT_FALSE(EqualFold("Réunion", "Reunion"));
  // 0x132 and 0x133 fold to the same value through r | 1.
  EXPECT_TRUE(EqualFold("\xc4\xb2", "\xc4\xb3"));   // IJ ligature, capital and small
  // 0x130 and 0x131 fold only to themselves, so they are neither equal to each other nor to ASCII
  // i.
  EXPECT_FALSE(EqualFold("\xc4\xb0", "\xc4\xb1"));  // dotted capital I, dotless small i
  EXPECT_FALSE(EqualFold("\xc4\xb0", "i"));
  // Invalid bytes each map to a distinct value above Unicode, so different bad bytes stay unequal.
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  // A prefix is not a match.
  EXPECT_FALSE(EqualFold("ab", "a"));
}

// Restores the override and the geolocation a test changes.
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs inside the scoped app directory that dir_ sets up when the fixture is built.
    util::createAppDataFile("config.properties");
    Reset();
  }
  void TearDown() override { Reset(); }
  util::testing::ScopedAppDir dir_;
  static void Reset() {
    util::OverrideGeoLocation = false;
    util::OverrideLatitude.Set("");
    util::OverrideLongitude.Set("");
    util::OverrideCountry.Set("");
    util::OverrideCleared = 0;
    util::CurrGeoRecord.Set({});
    dplane::CeaInfo.Update([](dplane::ceaGlobalInfoData& d) { d = {}; });
  }
};

TEST_F(LocationTest, SetShowAndClear) {
  util::CurrGeoRecord.Set({"203.0.113.9", "FR", "IDF", "Paris", "48.85", "2.35", "Europe/Paris"});
  LocationView v = ShowLocation();
  EXPECT_EQ(v.Enable, 0);
  EXPECT_EQ(v.Country, "FR");
  EXPECT_EQ(v.Latitude, "48.85");

  ASSERT_TRUE(SetLocation(1, "india"));
  v = ShowLocation();
  EXPECT_EQ(v.Enable, 1);
  EXPECT_EQ(v.Country, "IN");
  EXPECT_EQ(v.Latitude, "20.593684");
  EXPECT_EQ(v.Longitude, "78.96288");
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLatitude, "20.593684");
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLongitude, "78.96288");

  // A failed set changes nothing.
  EXPECT_FALSE(SetLocation(1, "Atlantis"));
  // UM's empty coordinates make this fail like an unknown name.
  EXPECT_FALSE(SetLocation(1, "U.S. Minor Outlying Islands"));
  EXPECT_EQ(ShowLocation().Country, "IN");
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLatitude, "20.593684");

  // Clearing: any enable value but 1, true also when repeated.
  for (int enable : {0, 2}) {
    // Any enable value other than 1 clears the override.
    EXPECT_TRUE(SetLocation(enable, ""));
    EXPECT_FALSE(util::OverrideGeoLocation.load());
    EXPECT_EQ(util::OverrideCountry.Get(), "none");
    EXPECT_EQ(util::OverrideLatitude.Get(), "");
    v = ShowLocation();
    EXPECT_EQ(v.Enable, 0);
    EXPECT_EQ(v.Country, "FR");
    // Cleared is reported while the view falls back to the geolocation record.
    EXPECT_EQ(v.Cleared, 1);
  }
  // The agent record keeps the override's coordinates until the next login refresh.
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLatitude, "20.593684");
}

// The whole messages of the log lines written meanwhile.
class LogLines {
 public:
  LogLines() {
    util::log::InstallSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { util::log::InstallSink(nullptr); }
  bool Has(const std::string& msg) {
    // Quoting the message on both sides means only a whole message matches, not a prefix of a
    // longer one.
    std::string field = "msg=\"" + msg + "\"";
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& line : lines_) {
      if (line.find(field) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LocationTest, LogLinesOfSetAndClear) {
  struct Case {
    int enable;
    const char* country;
    bool result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {1, "india", true, {"Set country name as india", "Co-ordinates for IN is 20.593684,78.96288"}},
      {1,
       "Atlantis",
       false,
       {"Set country name as Atlantis", "countriesCsv: No match for Atlantis", "Invalid country name. "}},
      {1,
       "U.S. Minor Outlying Islands",
       false,
       {"Set country name as U.S. Minor Outlying Islands", "Invalid country name. UM"}},
      {0, "", true, {"Unset country geo-coordinates"}},
  };
  for (const auto& c : cases) {
    // A new sink for each case keeps one case's lines from satisfying the next. The destructor
    // removes the sink.
    LogLines log;
    EXPECT_EQ(SetLocation(c.enable, c.country), c.result) << c.country;
    for (const auto& want : c.lines) EXPECT_TRUE(log.Has(want)) << c.country << ": " << want;
  }
}

// The environment variables point every provider at a closed port, so the refresh can only take
// the override's values.
TEST_F(LocationTest, LoginRefreshCopiesTheOverrideOn) {
  // No provider answers here (closed loopback ports), so the refresh learns nothing but
  // the override.
  ::setenv("CEA_GEO_PRIMARY_URL", "http://127.0.0.1:1", 1);
  ::setenv("CEA_GEO_ALTERNATE_URL", "http://127.0.0.1:1", 1);
  ::setenv("CEA_GEO_ECHO_URL", "http://127.0.0.1:1", 1);
  DevProfile.Set(Inventory{});
  DevProfile.Update([](HwSwInv& r) {
    r.City = "Paris";
    r.State = "IDF";
    r.GeoLatitude = "48.85";
  });
  ASSERT_TRUE(SetLocation(1, "Zimbabwe"));
  // SetLocation leaves the device record alone; only the refresh writes it.
  EXPECT_EQ(DevProfile.Core().GeoLatitude, "48.85");  // until the refresh
  reinitGeoLocAtLogin();
  HwSwInv r = DevProfile.Core();
  EXPECT_EQ(r.GeoLatitude, "-19.015438");
  EXPECT_EQ(r.GeoLongitude, "29.154857");
  EXPECT_EQ(r.Country, "ZW");
  // The override supplies no city or region, so the refresh empties the old ones.
  EXPECT_EQ(r.City, "");
  EXPECT_EQ(r.State, "");
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLongitude, "29.154857");

  // Cleared, the next refresh drops the cleared flag and the override's values.
  SetLocation(0, "");
  reinitGeoLocAtLogin();
  // The refresh resets the cleared flag to 0.
  EXPECT_EQ(util::OverrideCleared.load(), 0);
  EXPECT_EQ(DevProfile.Core().Country, "");
  EXPECT_EQ(dplane::CeaInfo.Get().GeoLatitude, "");
  ::unsetenv("CEA_GEO_PRIMARY_URL");
  ::unsetenv("CEA_GEO_ALTERNATE_URL");
  ::unsetenv("CEA_GEO_ECHO_URL");
}

}  // namespace
}  // namespace device
