/*
 * Finds the device's public IP and location by asking up to three HTTP providers in turn, checking
 * each reply and keeping the result in shared records. queryGeoInfo loads the last launch's saved
 * record into prevGeoRecord, starts name lookups for all three hosts, then tries the primary,
 * alternate and echo providers; askProvider fetches, FromReply decodes through Decode and the
 * vendor's setGeoIP, and CheckGeo refuses fields out of bounds. GetGeoLocationOfCEA runs the chain
 * only while CurrGeoRecord has no latitude, throttles after a failed chain and saves the record;
 * ReinitGeoLocationOfCEA always reruns it and applies any override.
 */
#include "util/geo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/cloud.h"
#include "util/log.h"
#include "util/oshooks.h"
#include "util/props.h"
#include "util/resolver.h"
#include "util/utils.h"

namespace util {

SharedGeo CurrGeoRecord;
SharedGeo prevGeoRecord;
std::atomic<bool> OverrideGeoLocation{false};
SharedString OverrideLatitude;
SharedString OverrideLongitude;
SharedString OverrideCountry;
std::atomic<int64_t> OverrideCleared{0};

namespace {

std::string Setting(const char* env, const char* def) {
  const char* v = std::getenv(env);
  std::string s = v && *v ? v : def;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the searched text
  // cannot loop.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Bounds on what a provider may hand over: its reply ends up in the device record and in
// the properties file, and the echo provider is plain HTTP, so anyone on the path can answer.
constexpr size_t kMaxGeoText = 256;
constexpr size_t kMaxCoordinate = 32;

// A decimal number as the services write coordinates: optional sign, digits, optional
// fraction ("45.75", "-2", "4.850000").
bool IsCoordinate(std::string_view s) {
  // No exponent, no blanks and at least one digit: "." and "-" fail, as do "1.2.3" and anything
  // over 32 bytes.
  if (s.empty() || s.size() > kMaxCoordinate) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (++dots > 1) return false;
    } else if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// "" when every field of g is within bounds, else why not. Line breaks are allowed (the
// saved form escapes them); other control characters are not.
std::string CheckGeo(const GeoIP& g) {
  // An empty IP passes; a non-empty one must parse as an address.
  if (!g.IP.empty() && !IsValidIP(g.IP)) return "ip is not an IP address";
  const std::pair<const char*, const std::string*> texts[] = {{"ip", &g.IP},         {"country", &g.Country},
                                                              {"region", &g.Region}, {"city", &g.City},
                                                              {"timezone", &g.Timezone}};
  for (const auto& [name, v] : texts) {
    if (v->size() > kMaxGeoText) return std::string(name) + " longer than " + std::to_string(kMaxGeoText) + " bytes";
    for (unsigned char c : *v) {
      // Bytes from 0x80 up are not checked here, so UTF-8 names pass.
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return std::string(name) + " holds a control character";
    }
  }
  if (!g.Latitude.empty() && !IsCoordinate(g.Latitude)) return "latitude is not a coordinate";
  if (!g.Longitude.empty() && !IsCoordinate(g.Longitude)) return "longitude is not a coordinate";
  return "";
}

// One field of a provider's reply: its JSON key and where the value goes.
struct Field {
  const char* key;
  std::variant<std::string*, double*, int64_t*> dst;
};

// Decodes a JSON object into fields, keys matched regardless of case; unknown keys and
// nulls are skipped, a value of the wrong type fails. "" on success, else the reason.
std::string Decode(const std::string& body, const std::vector<Field>& fields) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  if (!j.is_object()) return "cannot unmarshal " + std::string(j.type_name()) + " into an object";
  for (const auto& [k, v] : j.items()) {
    const Field* f = nullptr;
    // An exact key match wins and ends the search; otherwise the first case-insensitive match is
    // kept, so "IP" fills the ip field.
    for (const auto& cand : fields) {
      if (k == cand.key) {
        f = &cand;
        break;
      }
      if (!f && EqualFold(k, cand.key)) f = &cand;
    }
    // Keys without a field and JSON nulls leave the destination as it was, empty or zero.
    if (!f || v.is_null()) continue;
    if (auto* s = std::get_if<std::string*>(&f->dst)) {
      if (!v.is_string())
        return "cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type string";
      **s = v.get<std::string>();
    } else if (auto* d = std::get_if<double*>(&f->dst)) {
      // A float field takes any JSON number, integer or not.
      if (!v.is_number())
        return "cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type float64";
      **d = v.get<double>();
    } else if (auto* i = std::get_if<int64_t*>(&f->dst)) {
      // An int field refuses fractional numbers such as 3.5, and the message quotes the value
      // itself.
      if (!v.is_number_integer()) return "cannot unmarshal " + v.dump() + " into field " + k + " of type int";
      **i = v.get<int64_t>();
    }
  }
  return "";
}

struct vendorGeoPrimary {
  std::string IP, Hostname, City, Region, Country, Loc, Org, Postal, Timezone;
  std::vector<Field> fields() {
    return {{"ip", &IP},   {"hostname", &Hostname}, {"city", &City},     {"region", &Region},    {"country", &Country},
            {"loc", &Loc}, {"org", &Org},           {"postal", &Postal}, {"timezone", &Timezone}};
  }
  GeoIP setGeoIP() const {
    GeoIP g{IP, Country, Region, City, "", "", Timezone};
    if (!Loc.empty()) {
      size_t comma = Loc.find(',');
      // loc must be exactly two coordinates around one comma, as in "45.75,4.85"; anything else
      // leaves latitude and longitude empty without failing the reply.
      if (comma != std::string::npos && Loc.find(',', comma + 1) == std::string::npos &&
          IsCoordinate(std::string_view(Loc).substr(0, comma)) && IsCoordinate(std::string_view(Loc).substr(comma + 1))) {
        g.Latitude = Loc.substr(0, comma);
        g.Longitude = Loc.substr(comma + 1);
      }
    }
    return g;
  }
};

struct vendorGeoAlternate {
  std::string IP, ContinentCode, Country, CountryCode, CountryCode3, Region, RegionCode, City, PostalCode;
  double Latitude = 0, Longitude = 0;
  std::string Timezone;
  int64_t Offset = 0, Asn = 0;
  std::string Organization;
  std::vector<Field> fields() {
    return {{"ip", &IP},
            {"continent_code", &ContinentCode},
            {"country", &Country},
            {"country_code", &CountryCode},
            {"country_code3", &CountryCode3},
            {"region", &Region},
            {"region_code", &RegionCode},
            {"city", &City},
            {"postal_code", &PostalCode},
            {"latitude", &Latitude},
            {"longitude", &Longitude},
            {"timezone", &Timezone},
            {"offset", &Offset},
            {"asn", &Asn},
            {"organization", &Organization}};
  }
  GeoIP setGeoIP() const {
    // Out of range (or not finite) cannot be a place; "%f" of it would be hundreds of digits.
    if (!(Latitude >= -90 && Latitude <= 90 && Longitude >= -180 && Longitude <= 180)) {
      throw std::runtime_error("coordinates out of range");
    }
    char lat[64], lon[64];
    // Six decimals: 45.75 becomes "45.750000". A reply without latitude or longitude decodes them
    // as 0 and prints "0.000000".
    std::snprintf(lat, sizeof lat, "%f", Latitude);
    std::snprintf(lon, sizeof lon, "%f", Longitude);
    return GeoIP{IP, Country, Region, City, lat, lon, Timezone};
  }
};

struct vendorIpEcho {
  std::string IP;
  std::vector<Field> fields() { return {{"ip", &IP}}; }
  GeoIP setGeoIP() const {
    GeoIP g;
    g.IP = IP;
    GeoIP prev = prevGeoRecord.Get();
    // prevGeoRecord holds the last launch's saved record, loaded by queryGeoInfo before the chain
    // runs; with an unchanged IP the old location is reused under the fresh IP, otherwise the
    // record carries only the IP.
    if (IP == prev.IP) {
      LOG_INFO("publicIp is same as last launch. Using same Geo Location from last launch");
      g = prev;
      g.IP = IP;
    }
    return g;
  }
};

// Log and error texts for one provider; panicWarn is a format with one %v, filled by LOG_WARNF
// with the exception text.
struct ProviderTexts {
  const char* typeName;
  const char* fetchWarn;
  const char* fetchErr;
  const char* unmarshalErr;
  const char* panicWarn;
  const char* panicErr;
};

const ProviderTexts kPrimaryTexts{"vendorGeoPrimary",
                                  "Couldn't get geo-data from prmary provider (msg-2)",
                                  "failed to fetch geo data from primary provider (msg-2)",
                                  "Couldn't get geo-data from prmary provider. JSON unmarshal failed ",
                                  "(panic) Couldn't get geo-data from prmary provider %v",
                                  "failed to fetch geo data from primary provider (msg-1)"};
const ProviderTexts kAlternateTexts{"vendorGeoAlternate",
                                    "Couldn't get geo-data from alternate provider (msg-2)",
                                    "failed to fetch geo data from alternate provider (msg-2)",
                                    "Couldn't get geo-data from alternate provider. JSON unmarshal failed ",
                                    "(panic) Couldn't get geo-data from alternate provider %v",
                                    "failed to fetch geo data from alternate provider (msg-1)"};
const ProviderTexts kEchoTexts{"vendorIpEcho",
                               "Couldn't get public-ip from 3rd provider (msg-2)",
                               "failed to fetch public-ip from 3rd provider (msg-2)",
                               "Couldn't get public-ip from 3rd provider. JSON unmarshal failed ",
                               "(panic) Couldn't get public-ip from 3rd provider %v",
                               "failed to fetch public-ip from 3rd provider (msg-1)"};

// A reply body that came with "200 OK" to a record, or the error.
template <typename Vendor>
std::pair<GeoIP, std::string> FromReply(const std::string& body, const ProviderTexts& t) {
  Vendor v;
  if (std::string why = Decode(body, v.fields()); !why.empty()) {
    return {{}, std::string(t.unmarshalErr) + why};
  }
  try {
    // setGeoIP may throw on out-of-range coordinates; that and a CheckGeo refusal give the same
    // error text, and only the refusal's reason is logged.
    GeoIP g = v.setGeoIP();
    if (std::string why = CheckGeo(g); !why.empty()) {
      LOG_WARN("Geo-data from ", t.typeName, " refused: ", why);
      return {{}, std::string("Can't extract GeoLoc Data from provider - ") + t.typeName};
    }
    return {g, ""};
  } catch (const std::exception&) {
    LOG_INFO("Can't extract GeoLoc Data from provider - ", t.typeName);
    return {{}, std::string("Can't extract GeoLoc Data from provider - ") + t.typeName};
  }
}

// The host of a provider URL when it is a name to look up ("" for an address).
std::string LookupHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.empty() || url.compare(start, 1, "[") == 0 || IsValidIP(host)) return "";
  return host;
}

// The chain's host lookups start together when the chain starts and each may take until
// the chain's lookup deadline: a name server that does not answer then costs the chain one
// lookup time-out, not one per provider. A lookup still unanswered by then fails the
// provider as a transport error would; any other outcome leaves the request to find out.
struct ChainLookups {
  std::chrono::steady_clock::time_point deadline;
  void Start(const std::string& url) const {
    // The result is discarded here; Unanswered asks again for the same host with the chain's
    // deadline.
    if (std::string host = LookupHost(url); !host.empty()) corvaneResolver().Lookup(host, {});
  }
  std::string Unanswered(const std::string& url) const {
    std::string host = LookupHost(url);
    if (host.empty()) return "";
    LookupResult r = corvaneResolver().Lookup(host, deadline);
    // Only the exact i/o timeout text counts as unanswered; any other lookup error returns "" and
    // the HTTP request reports its own failure.
    return r.error == "lookup " + host + ": i/o timeout" ? r.error : "";
  }
};

template <typename Vendor>
std::pair<GeoIP, std::string> askProvider(const std::string& url, const ProviderTexts& t,
                                          const ChainLookups* lookups = nullptr) {
  try {
    if (lookups) {
      if (std::string err = lookups->Unanswered(url); !err.empty()) {
        LOG_WARN(err);
        LOG_WARN(t.fetchWarn);
        return {{}, t.fetchErr};
      }
    }
    HttpResult r = GetGeoData(url);
    // Any status other than exactly "200 OK", other 2xx codes included, is a fetch failure.
    if (!r.ok() || r.resp.Status != "200 OK") {
      LOG_WARN(t.fetchWarn);
      return {{}, t.fetchErr};
    }
    return FromReply<Vendor>(r.body, t);
  } catch (const std::exception& e) {
    LOG_WARNF(t.panicWarn, e.what());
    return {{}, t.panicErr};
  }
}

std::pair<GeoIP, std::string> getGeoFromPrimaryProvider(const ChainLookups* lookups) {
  return askProvider<vendorGeoPrimary>(GeoPrimaryUrl(), kPrimaryTexts, lookups);
}

std::pair<GeoIP, std::string> getGeoFromAlternateProvider(const ChainLookups* lookups) {
  return askProvider<vendorGeoAlternate>(GeoAlternateUrl() + "/geoip", kAlternateTexts, lookups);
}

std::pair<GeoIP, std::string> getPublicIpOnly(const ChainLookups* lookups) {
  return askProvider<vendorIpEcho>(GeoEchoUrl() + "/?format=json", kEchoTexts, lookups);
}

}  // namespace

// Parses a body obtained elsewhere, without fetching; Echo and any unlisted value fall through to
// the echo parser.
std::pair<GeoIP, std::string> GeoFromReply(GeoProvider provider, const std::string& body) {
  switch (provider) {
    case GeoProvider::Primary:
      return FromReply<vendorGeoPrimary>(body, kPrimaryTexts);
    case GeoProvider::Alternate:
      return FromReply<vendorGeoAlternate>(body, kAlternateTexts);
    case GeoProvider::Echo:
      break;
  }
  return FromReply<vendorIpEcho>(body, kEchoTexts);
}

std::string GeoPrimaryUrl() { return Setting("CEA_GEO_PRIMARY_URL", "https://ipinfo.io"); }
std::string GeoAlternateUrl() { return Setting("CEA_GEO_ALTERNATE_URL", "https://ipv4.seeip.org"); }
std::string GeoEchoUrl() { return Setting("CEA_GEO_ECHO_URL", "http://api.ipify.org"); }

nlohmann::ordered_json ToJson(const GeoIP& g) {
  return {{"ip", g.IP},
          {"country", g.Country},
          {"region", g.Region},
          {"city", g.City},
          {"latitude", g.Latitude},
          {"longitude", g.Longitude},
          {"timezone", g.Timezone}};
}

std::string GeoIP::saveText() const {
  // Field order here is IP, City, Country, Region, Timezone, Latitude, Longitude, unlike the
  // struct's; getGeoLocFromLastLaunch reads the same order, so both must change together. Double
  // quotes become apostrophes and are not restored on load.
  std::string s = IP + "|" + City + "|" + Country + "|" + Region + "|" + Timezone + "|" + Latitude + "|" + Longitude;
  ReplaceAll(s, "\n", "<NL>");
  ReplaceAll(s, "\"", "'");
  return s;
}

void GeoIP::saveGeoLoc() const {
  try {
    SetAppProperties({{"geoLoc", saveText()}});
  } catch (const std::exception&) {
    LOG_WARN("Unable to save GeoLoc Data to disk");
  }
}

void GeoIP::getGeoLocFromLastLaunch() {
  std::string v = GetAppProperty("geoLoc");
  // No saved value leaves the record untouched.
  if (v.empty()) return;
  ReplaceAll(v, "<NL>", "\n");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = v.find('|', start);
    parts.push_back(v.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string* dst[] = {&IP, &City, &Country, &Region, &Timezone, &Latitude, &Longitude};
  // Fields are split on every '|' and filled in saved order; a shorter list fills what it has and
  // warns, and parts past the seventh are ignored.
  for (size_t i = 0; i < parts.size() && i < 7; ++i) *dst[i] = parts[i];
  if (parts.size() < 7) LOG_WARN("Can't find usable GeoLoc Data from last launch");
}

std::pair<GeoIP, std::string> queryGeoInfo() {
  try {
    // The last launch's record must be loaded before the chain, as the echo provider compares
    // against it.
    GeoIP prev = prevGeoRecord.Get();
    prev.getGeoLocFromLastLaunch();
    prevGeoRecord.Set(prev);
    ChainLookups lookups{std::chrono::steady_clock::now() + kGeoRequestTimeout};
    // All three lookups start before the primary is asked, so they run while the primary's request
    // is pending.
    for (const std::string& url : {GeoPrimaryUrl(), GeoAlternateUrl(), GeoEchoUrl()}) lookups.Start(url);
    // The primary's own request waits for its lookup within its time-out as before.
    if (auto [g, err] = getGeoFromPrimaryProvider(nullptr); err.empty()) return {g, ""};
    LOG_INFO("Couldn't get Geo location from primary provider. Trying alaternative site");
    // Each provider is tried only after the one before it failed; the first success returns at
    // once.
    if (auto [g, err] = getGeoFromAlternateProvider(&lookups); err.empty()) return {g, ""};
    LOG_INFO("Couldn't get Geo location from alternative provider. Will chk 3rd provider");
    if (auto [g, err] = getPublicIpOnly(&lookups); err.empty()) return {g, ""};
    LOG_INFO("Couldn't get publicIP/GeoLocation. Geo Data will be empty");
    return {{}, "unable to get publicIP/GeoLocation"};
  } catch (const std::exception& e) {
    // A throw escaping the chain is logged and its message becomes the error text.
    LOG_ERRORF("GetGeoLocationOfCEA() - Recovered from Panic %v", e.what());
    LOG_INFO("Execution resumed.");
    return {{}, e.what()};
  }
}

namespace {
// When the last chain run by GetGeoLocationOfCEA failed (Unix ms of util::Now), 0 for none.
std::atomic<int64_t> g_lastChainFailedMs{0};
}  // namespace

void GetGeoLocationOfCEA() {
  // The chain runs only while the current record has no latitude; an echo result without a
  // previous location keeps it empty, so the next call asks again.
  if (CurrGeoRecord.Get().Latitude.empty()) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
    const int64_t failed = g_lastChainFailedMs.load();
    // Right after a chain in which no provider answered (no name server, no route), asking
    // again only waits out the same time-outs once more: start-up asks at the package
    // initialisation and again for the device profile, seconds apart.
    if (failed != 0 && now >= failed && now - failed < kGeoFailedChainReuse.count()) {
      LOG_INFOF("Geo location not asked again: no provider answered %d ms ago", now - failed);
    } else {
      auto [g, err] = queryGeoInfo();
      if (err.empty()) {
        CurrGeoRecord.Set(g);
        // Success clears the throttle; failure stamps the time read after the chain finished.
        g_lastChainFailedMs.store(0);
      } else {
        g_lastChainFailedMs.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count());
      }
    }
  }
  // Runs on every path, so the saved geoLoc property is overwritten with the current record even
  // when it is empty.
  CurrGeoRecord.Get().saveGeoLoc();
}

// Lets the next GetGeoLocationOfCEA run the chain at once.
void ForgetFailedGeoChain() { g_lastChainFailedMs.store(0); }

void ReinitGeoLocationOfCEA() {
  // Always queries, ignoring both the latitude test and the failed-chain throttle; a failed chain
  // gives an empty record.
  auto [g, err] = queryGeoInfo();
  if (!err.empty()) g = GeoIP{};
  // The logged JSON is the queried record, before any override.
  std::string json = PrettyPrintObject(ToJson(g));
  GeoIP applied = g;
  // An override replaces latitude, longitude and country and clears region and city, keeping IP
  // and timezone; without one, OverrideCleared is reset to 0.
  if (OverrideGeoLocation.load()) {
    applied.Latitude = OverrideLatitude.Get();
    applied.Longitude = OverrideLongitude.Get();
    applied.Country = OverrideCountry.Get();
    applied.Region.clear();
    applied.City.clear();
  } else {
    OverrideCleared.store(0);
  }
  CurrGeoRecord.Set(applied);
  P("(Reinit) Public IP and GeoLocation: ", json);
  LOG_INFO("Public IP and GeoLocation: ", json);
}

void SetGeoLocation(std::map<std::string, std::string>& dm) {
  try {
    GetGeoLocationOfCEA();
    GeoIP g = CurrGeoRecord.Get();
    dm["publicIp"] = g.IP;
    // loc is set only with a latitude, as "lat,lon"; the other keys are always written, empty when
    // unknown.
    if (!g.Latitude.empty()) dm["loc"] = g.Latitude + "," + g.Longitude;
    dm["city"] = g.City;
    dm["country"] = g.Country;
    dm["region"] = g.Region;
    dm["timezone"] = g.Timezone;
  } catch (const std::exception& e) {
    LOG_ERRORF("SetGeoLocation() - Recovered from Panic %v", e.what());
    LOG_INFO("Execution resumed.");
  }
}

}  // namespace util
