// Geolocation: the public IPv4 address and an approximate location, learnt from three
// public services tried in order (a geo-IP service, an IPv4 geo-IP service, a public-IP
// echo), kept in CurrGeoRecord, saved in the property "geoLoc", and replaced by a chosen
// country's coordinates while the location override is on.
//
// The services' addresses are settings: CEA_GEO_PRIMARY_URL, CEA_GEO_ALTERNATE_URL,
// CEA_GEO_ECHO_URL (scheme, host and optional port).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "util/globals.h"

namespace util {

struct GeoIP {
  std::string IP, Country, Region, City, Latitude, Longitude, Timezone;
  bool operator==(const GeoIP&) const = default;
  // The persisted form: IP|City|Country|Region|Timezone|Latitude|Longitude.
  std::string saveText() const;
  void saveGeoLoc() const;
  // Reads the property "geoLoc" over this record (fields missing from it stay as they are).
  void getGeoLocFromLastLaunch();
};
nlohmann::ordered_json ToJson(const GeoIP& g);

// A GeoIP shared between threads: Get returns a copy, Set replaces it whole.
class SharedGeo {
 public:
  GeoIP Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Set(GeoIP v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  GeoIP v_;
};

extern SharedGeo CurrGeoRecord;
extern SharedGeo prevGeoRecord;

// The location override, written by the location command.
extern std::atomic<bool> OverrideGeoLocation;
extern SharedString OverrideLatitude;
extern SharedString OverrideLongitude;
extern SharedString OverrideCountry;
extern std::atomic<int64_t> OverrideCleared;

// Makes sure CurrGeoRecord holds a location and saves it. Within kGeoFailedChainReuse of a
// chain of its own in which no provider answered, it does not ask again (the record stays).
inline constexpr std::chrono::milliseconds kGeoFailedChainReuse{30000};
void GetGeoLocationOfCEA();
// Forgets the last failed chain, so the next GetGeoLocationOfCEA asks the providers (tests).
void ForgetFailedGeoChain();
// Asks the providers again and applies the override (every login).
void ReinitGeoLocationOfCEA();
// Adds "publicIp", "loc", "city", "country", "region", "timezone" to dm.
void SetGeoLocation(std::map<std::string, std::string>& dm);

// The provider chain; "" error on success.
std::pair<GeoIP, std::string> queryGeoInfo();

// One provider's reply body (received with "200 OK") to a record, checked against the bounds
// every record must keep; "" error on success. The echo provider's record reuses
// prevGeoRecord when the address is the same.
enum class GeoProvider { Primary, Alternate, Echo };
std::pair<GeoIP, std::string> GeoFromReply(GeoProvider provider, const std::string& body);

// Provider base URLs (settings with public defaults).
std::string GeoPrimaryUrl();
std::string GeoAlternateUrl();
std::string GeoEchoUrl();

}  // namespace util
