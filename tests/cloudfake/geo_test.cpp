// Geolocation against three loopback fakes of the providers.
#include "util/geo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "cloudfake.h"
#include "util/cloud.h"
#include "util/props.h"
#include "util/resolver.h"
#include "util/testutil.h"

namespace {

using cloudfake::FakeCloud;
using cloudfake::TestCa;

struct Answer {
  int status = 200;
  std::string body;
};

class Geo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    char tmpl[] = "/tmp/cea-geo-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("CEA_EXTRA_CA_FILE", ca_->caFile().c_str(), 1);
    setenv("CEA_CONF_BASE_DIR", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    std::filesystem::remove_all(dir_);
    for (const char* e : {"CEA_EXTRA_CA_FILE", "CEA_CONF_BASE_DIR", "CEA_GEO_PRIMARY_URL", "CEA_GEO_ALTERNATE_URL",
                          "CEA_GEO_ECHO_URL"}) {
      unsetenv(e);
    }
  }

  void SetUp() override {
    util::createAppDataFile("config.properties");
    util::RemoveAppProperty("geoLoc");
    util::CurrGeoRecord.Set({});
    util::prevGeoRecord.Set({});
    util::OverrideGeoLocation.store(false);
    util::ForgetFailedGeoChain();
    primary_ = std::make_unique<FakeCloud>(ca_);
    alternate_ = std::make_unique<FakeCloud>(ca_);
    echo_ = std::make_unique<FakeCloud>(nullptr);
    Serve(*primary_, "/", &p_);
    Serve(*alternate_, "/geoip", &a_);
    Serve(*echo_, "/", &e_);
    setenv("CEA_GEO_PRIMARY_URL", primary_->BaseUrl().c_str(), 1);
    setenv("CEA_GEO_ALTERNATE_URL", (alternate_->BaseUrl() + "/").c_str(), 1);
    setenv("CEA_GEO_ECHO_URL", echo_->BaseUrl().c_str(), 1);
  }

  // util::queryGeoInfo against the fakes. A run that took the chain's whole time limit (TLS
  // with the loopback fakes starved on a loaded machine, under a sanitizer) says nothing of
  // the chain: it is run again, four more times at most.
  static std::pair<util::GeoIP, std::string> Query() {
    for (int attempt = 1;; ++attempt) {
      auto start = std::chrono::steady_clock::now();
      auto r = util::queryGeoInfo();
      if (std::chrono::steady_clock::now() - start < util::kGeoRequestTimeout || attempt == 5) return r;
    }
  }
  // util::GetGeoLocationOfCEA, run again in the same way.
  static void Locate() {
    for (int attempt = 1;; ++attempt) {
      auto start = std::chrono::steady_clock::now();
      util::GetGeoLocationOfCEA();
      if (std::chrono::steady_clock::now() - start < util::kGeoRequestTimeout || attempt == 5) return;
      util::ForgetFailedGeoChain();
    }
  }

  void Serve(FakeCloud& f, const std::string& path, Answer* a) {
    f.Handle(path, [this, a](common::ResponseWriter& w, common::Request&) {
      asked_.fetch_add(1);
      w.WriteHeader(a->status);
      w.Write(a->body);
    });
    ASSERT_EQ(f.Start(), "");
  }

  static TestCa* ca_;
  static std::string dir_;
  Answer p_{404, ""}, a_{404, ""}, e_{404, ""};
  std::unique_ptr<FakeCloud> primary_, alternate_, echo_;
  std::atomic<int> asked_{0};  // requests to any provider
};
TestCa* Geo::ca_ = nullptr;
std::string Geo::dir_;

const char* kPrimary =
    R"({"ip":"198.51.100.4","city":"Lyon","region":"ARA","country":"FR","loc":"45.75,4.85","timezone":"Europe/Paris","org":"x"})";
const char* kAlternate =
    R"({"ip":"198.51.100.5","city":"Oslo","region":"Oslo","country":"Norway","latitude":1.5,"longitude":-2,"timezone":"Europe/Oslo","offset":3600,"asn":64500})";

TEST_F(Geo, ChainFallsThroughInOrder) {
  struct Case {
    const char* name;
    Answer p, a, e;
    std::string err;
    util::GeoIP want;
  } cases[] = {
      {"primary", {200, kPrimary}, {}, {}, "", {"198.51.100.4", "FR", "ARA", "Lyon", "45.75", "4.85", "Europe/Paris"}},
      {"primary 404",
       {404, kPrimary},
       {200, kAlternate},
       {},
       "",
       {"198.51.100.5", "Norway", "Oslo", "Oslo", "1.500000", "-2.000000", "Europe/Oslo"}},
      {"primary not json",
       {200, "<html>"},
       {200, kAlternate},
       {},
       "",
       {"198.51.100.5", "Norway", "Oslo", "Oslo", "1.500000", "-2.000000", "Europe/Oslo"}},
      {"alternate wrong type",
       {500, ""},
       {200, R"({"ip":"198.51.100.5","latitude":"north"})"},
       {200, R"({"IP":"203.0.113.8"})"},
       "",
       {"203.0.113.8", "", "", "", "", "", ""}},
      {"alternate without coordinates",
       {500, ""},
       {200, R"({"Ip":"198.51.100.6"})"},
       {},
       "",
       {"198.51.100.6", "", "", "", "0.000000", "0.000000", ""}},
      {"none", {500, ""}, {502, ""}, {200, "[]"}, "unable to get publicIP/GeoLocation", {}},
  };
  for (const auto& c : cases) {
    p_ = c.p;
    a_ = c.a;
    e_ = c.e;
    auto [g, err] = Query();
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(g, c.want) << c.name << ": " << util::ToJson(g).dump();
  }
}

TEST_F(Geo, PrimaryLocationSplitsOnOneCommaOnly) {
  for (auto [loc, lat, lon] : {std::tuple{"12.34,56.78", "12.34", "56.78"}, std::tuple{"1234", "", ""},
                               std::tuple{"1,2,3", "", ""}, std::tuple{"", "", ""}}) {
    p_ = {200, std::string(R"({"ip":"192.0.2.1","loc":")") + loc + "\"}"};
    auto [g, err] = Query();
    EXPECT_EQ(err, "");
    EXPECT_EQ(g.Latitude, lat) << loc;
    EXPECT_EQ(g.Longitude, lon) << loc;
  }
}

TEST_F(Geo, SavedFormAndReadBack) {
  p_ = {200,
        R"({"ip":"198.51.100.4","city":"Two\nLines","region":"\"Q\"","country":"FR","loc":"1,2","timezone":"UTC"})"};
  Locate();
  EXPECT_EQ(util::GetAppProperty("geoLoc"), "198.51.100.4|Two<NL>Lines|FR|'Q'|UTC|1|2");
  util::GeoIP back;
  back.getGeoLocFromLastLaunch();
  EXPECT_EQ(back, (util::GeoIP{"198.51.100.4", "FR", "'Q'", "Two\nLines", "1", "2", "UTC"}));

  // A known latitude: no provider is asked, the record is only saved again.
  p_ = {500, ""};
  size_t asked = primary_->Requests().size();
  std::map<std::string, std::string> dm;
  util::SetGeoLocation(dm);
  EXPECT_EQ(primary_->Requests().size(), asked);
  EXPECT_EQ(dm["publicIp"], "198.51.100.4");
  EXPECT_EQ(dm["loc"], "1,2");
  EXPECT_EQ(dm["region"], "\"Q\"");

  // A short saved form fills what it has.
  util::SetAppProperty("geoLoc", "203.0.113.1|Rome|IT");
  util::GeoIP partial{"x", "old-country", "old-region", "old-city", "9", "8", "old-tz"};
  partial.getGeoLocFromLastLaunch();
  EXPECT_EQ(partial, (util::GeoIP{"203.0.113.1", "IT", "old-region", "Rome", "9", "8", "old-tz"}));
}

TEST_F(Geo, NoProviderStillSavesEmptyRecord) {
  util::GetGeoLocationOfCEA();
  EXPECT_EQ(util::GetAppProperty("geoLoc"), "||||||");
  std::map<std::string, std::string> dm;
  util::SetGeoLocation(dm);
  EXPECT_EQ(dm.count("loc"), 0u);
  EXPECT_EQ(dm["publicIp"], "");
}

// A chain in which no provider answered is not run again for the device profile seconds
// later (start-up would wait out every provider twice); later on, and once a provider has
// answered, the providers are asked as before.
TEST_F(Geo, FailedChainNotRepeatedRightAway) {
  util::testing::FakeClock clock(std::chrono::system_clock::now());
  util::GetGeoLocationOfCEA();
  EXPECT_EQ(asked_.load(), 3) << "the whole chain, once";
  clock.Advance(std::chrono::seconds(5));
  std::map<std::string, std::string> dm;
  util::SetGeoLocation(dm);
  EXPECT_EQ(asked_.load(), 3) << "five seconds after a failed chain";
  EXPECT_EQ(util::GetAppProperty("geoLoc"), "||||||");
  EXPECT_EQ(dm["publicIp"], "");

  clock.Advance(util::kGeoFailedChainReuse);
  p_ = {200, kPrimary};
  util::SetGeoLocation(dm);
  EXPECT_EQ(asked_.load(), 4) << "long after the failed chain";
  EXPECT_EQ(dm["loc"], "45.75,4.85");
  // A record with only the address (echo) is no failure: the next call asks again.
  util::CurrGeoRecord.Set({});
  p_ = {404, ""};
  e_ = {200, R"({"ip":"203.0.113.9"})"};
  util::GetGeoLocationOfCEA();
  const int after = asked_.load();
  util::SetGeoLocation(dm);
  EXPECT_EQ(asked_.load(), after + 3);
  EXPECT_EQ(dm["publicIp"], "203.0.113.9");
}

TEST_F(Geo, EchoReusesLastLocationForSameAddress) {
  util::SetAppProperty("geoLoc", "203.0.113.8|Rome|IT|Lazio|Europe/Rome|41.9|12.5");
  e_ = {200, R"({"ip":"203.0.113.8"})"};
  auto [g, err] = Query();
  EXPECT_EQ(g, (util::GeoIP{"203.0.113.8", "IT", "Lazio", "Rome", "41.9", "12.5", "Europe/Rome"}));
  e_ = {200, R"({"ip":"203.0.113.9"})"};
  std::tie(g, err) = Query();
  EXPECT_EQ(g, (util::GeoIP{"203.0.113.9", "", "", "", "", "", ""}));
}

TEST_F(Geo, OverrideAppliesAtLoginRefreshOnly) {
  p_ = {200, kPrimary};
  util::GetGeoLocationOfCEA();
  std::string saved = util::GetAppProperty("geoLoc");
  util::OverrideGeoLocation.store(true);
  util::OverrideLatitude.Set("-33.86");
  util::OverrideLongitude.Set("151.2");
  util::OverrideCountry.Set("AU");
  util::OverrideCleared.store(1);
  EXPECT_EQ(util::CurrGeoRecord.Get().Country, "FR");
  util::ReinitGeoLocationOfCEA();
  EXPECT_EQ(util::CurrGeoRecord.Get(), (util::GeoIP{"198.51.100.4", "AU", "", "", "-33.86", "151.2", "Europe/Paris"}));
  EXPECT_EQ(util::GetAppProperty("geoLoc"), saved);
  EXPECT_EQ(util::OverrideCleared.load(), 1);
  util::OverrideGeoLocation.store(false);
  p_ = {500, ""};
  util::ReinitGeoLocationOfCEA();
  EXPECT_EQ(util::CurrGeoRecord.Get(), util::GeoIP{});
  EXPECT_EQ(util::OverrideCleared.load(), 0);
}

// What a provider hands over ends up in the device record and the properties file: a reply
// that breaks a bound is refused like one that does not decode, and the next provider is asked.
TEST_F(Geo, HostileRepliesAreRefused) {
  const std::string big(300, 'x');
  struct Case {
    const char* name;
    Answer p;
    util::GeoIP want;
  } cases[] = {
      {"ip not an address", {200, R"({"ip":"<script>","city":"Lyon"})"}, {"203.0.113.8", "", "", "", "", "", ""}},
      {"long city", {200, R"({"ip":"192.0.2.1","city":")" + big + "\"}"}, {"203.0.113.8", "", "", "", "", "", ""}},
      {"control character", {200, R"({"ip":"192.0.2.1","region":"a\r=b"})"}, {"203.0.113.8", "", "", "", "", "", ""}},
      {"nul in ip", {200, R"({"ip":"192.0.2.1\u0000x"})"}, {"203.0.113.8", "", "", "", "", "", ""}},
      {"body over the cap", {200, R"({"ip":"192.0.2.1","org":")" + std::string(70000, 'o') + "\"}"},
       {"203.0.113.8", "", "", "", "", "", ""}},
      {"loc not numbers", {200, R"({"ip":"192.0.2.1","loc":"north,east"})"}, {"192.0.2.1", "", "", "", "", "", ""}},
      {"ipv6 and a line break", {200, R"({"ip":"2001:db8::1","city":"Two\nLines"})"},
       {"2001:db8::1", "", "", "Two\nLines", "", "", ""}},
  };
  a_ = {200, R"({"ip":"198.51.100.5","latitude":1e300,"longitude":0})"};  // refused: no such place
  e_ = {200, R"({"ip":"203.0.113.8"})"};
  for (const auto& c : cases) {
    p_ = c.p;
    auto [g, err] = Query();
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(g, c.want) << c.name << ": " << util::ToJson(g).dump();
  }
  // The echo provider alone, answering 70,000 characters: nothing is taken and the saved
  // record stays readable.
  p_ = {500, ""};
  e_ = {200, R"({"ip":")" + std::string(70000, '1') + "\"}"};
  util::GetGeoLocationOfCEA();
  EXPECT_EQ(util::CurrGeoRecord.Get(), util::GeoIP{});
  EXPECT_EQ(util::GetAppProperty("geoLoc"), "||||||");
}

// The 2 s bound of a geolocation request covers the host lookup, and the chain's lookups
// run together: a name server that never answers costs the whole chain 2 s, not 2 s per
// provider nor the system resolver's own time-outs.
TEST_F(Geo, TimeOutCoversTheHostLookup) {
  auto release = std::make_shared<std::promise<void>>();
  util::corvaneResolver().SetLookupFn([r = release->get_future().share()](const std::string& host) {
    r.wait_for(std::chrono::seconds(30));
    return util::LookupResult{{}, "lookup " + host + ": no answer"};
  });
  setenv("CEA_GEO_PRIMARY_URL", "http://geo-primary.test", 1);
  setenv("CEA_GEO_ALTERNATE_URL", "http://geo-alternate.test", 1);
  setenv("CEA_GEO_ECHO_URL", "http://geo-echo.test", 1);
  auto start = std::chrono::steady_clock::now();
  auto [g, err] = util::queryGeoInfo();
  auto took = std::chrono::steady_clock::now() - start;
  release->set_value();
  util::corvaneResolver().SetLookupFn(util::SystemLookup);
  EXPECT_EQ(err, "unable to get publicIP/GeoLocation");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // Below the 6 s of providers asked one after another (never less than that), with most of
  // the rest as room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(5900));

  // A provider whose name is answered while the first one's is not is still asked.
  auto release2 = std::make_shared<std::promise<void>>();
  util::corvaneResolver().SetLookupFn([r = release2->get_future().share()](const std::string& host) {
    if (host == "geo-echo2.test") return util::LookupResult{{"127.0.0.1"}, ""};
    r.wait_for(std::chrono::seconds(30));
    return util::LookupResult{{}, "lookup " + host + ": no answer"};
  });
  setenv("CEA_GEO_PRIMARY_URL", "http://geo-primary2.test", 1);
  setenv("CEA_GEO_ALTERNATE_URL", "http://geo-alternate2.test", 1);
  std::string echo = echo_->BaseUrl();
  setenv("CEA_GEO_ECHO_URL", ("http://geo-echo2.test" + echo.substr(echo.rfind(':'))).c_str(), 1);
  e_ = {200, R"({"ip":"203.0.113.8"})"};
  std::tie(g, err) = util::queryGeoInfo();
  release2->set_value();
  util::corvaneResolver().SetLookupFn(util::SystemLookup);
  EXPECT_EQ(err, "");
  EXPECT_EQ(g.IP, "203.0.113.8");
}

}  // namespace
