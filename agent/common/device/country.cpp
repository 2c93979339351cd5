/*
 * Looks countries up by name in the CSV table and keeps the in-memory location override. Setting
 * the override copies a country's coordinates into it and into the agent record. Clearing resets
 * it and raises the cleared flag. g_locMu serialises set, clear, the location view and the login
 * refresh, so no reader sees half of a set. The login refresh copies the current geolocation
 * record into the device record and from there into the agent record.
 */
#include "common/device/country.h"

#include <mutex>

#include "common/device/inventory.h"
#include "dplane/cea_info.h"
#include "util/geo.h"
#include "util/log.h"

namespace device {

namespace {

// Serialises the writers of the override and the readers that need all of its values at
// once (the location view, the login refresh).
std::mutex g_locMu;

}  // namespace

CountryCoords readCountriesCsv(const std::string& countryName, std::string_view table) {
  CsvResult csv = ParseCsv(table);
  if (!csv.error.empty()) {
    LOG_FATAL(csv.error);
    return {};
  }
  // Record 0 is the header, so k starts at 1. Short records and records with no code are skipped,
  // and the first matching name wins.
  for (size_t k = 1; k < csv.records.size(); ++k) {
    const auto& r = csv.records[k];
    if (r.size() < 4 || r[0].empty()) continue;
    if (EqualFold(r[3], countryName)) return {r[1], r[2], r[0]};
  }
  LOG_INFO("countriesCsv: No match for " + countryName);
  return {};
}

bool SetLocation(int enable, const std::string& country) {
  std::lock_guard<std::mutex> l(g_locMu);
  if (enable == 1) {
    LOG_INFO("Set country name as " + country);
    CountryCoords c = readCountriesCsv(country);
    // A known country without coordinates, such as UM, fails like an unknown one and leaves the
    // override and the agent record as they were.
    if (c.lat.empty() || c.lng.empty()) {
      LOG_INFO("Invalid country name. " + c.cnty);
      return false;
    }
    LOG_INFO("Co-ordinates for " + c.cnty + " is " + c.lat + "," + c.lng);
    util::OverrideLatitude.Set(c.lat);
    util::OverrideLongitude.Set(c.lng);
    util::OverrideCountry.Set(c.cnty);
    util::OverrideGeoLocation.store(true);
    dplane::CeaInfo.Update([&c](dplane::ceaGlobalInfoData& d) {
      d.GeoLatitude = c.lat;
      d.GeoLongitude = c.lng;
    });
    return true;
  }
  LOG_INFO("Unset country geo-coordinates");
  // Clearing returns true even when nothing was set. The country becomes "none" and the cleared
  // flag stays 1 until a login refresh resets it to 0.
  util::OverrideGeoLocation.store(false);
  util::OverrideLatitude.Set("");
  util::OverrideLongitude.Set("");
  util::OverrideCountry.Set("none");
  util::OverrideCleared.store(1);
  return true;
}

LocationView ShowLocation() {
  std::lock_guard<std::mutex> l(g_locMu);
  LocationView v;
  if (util::OverrideGeoLocation.load()) {
    v.Enable = 1;
    v.Country = util::OverrideCountry.Get();
    v.Latitude = util::OverrideLatitude.Get();
    v.Longitude = util::OverrideLongitude.Get();
  } else {
    util::GeoIP g = util::CurrGeoRecord.Get();
    v.Country = g.Country;
    v.Latitude = g.Latitude;
    v.Longitude = g.Longitude;
  }
  v.Cleared = util::OverrideCleared.load();
  return v;
}

void reinitGeoLocAtLogin() {
  {
    // The refresh reads the override's values one by one: keep them from changing meanwhile.
    std::lock_guard<std::mutex> l(g_locMu);
    util::ReinitGeoLocationOfCEA();
  }
  util::GeoIP g = util::CurrGeoRecord.Get();
  HwSwInv r;
  // r gets a copy of the whole updated record, so the agent record below takes the same
  // coordinates and IP as the device record.
  DevProfile.Update([&g, &r](HwSwInv& rec) {
    rec.City = g.City;
    rec.Country = g.Country;
    rec.RmPublicIp = g.IP;
    rec.State = g.Region;
    rec.GeoLatitude = g.Latitude;
    rec.GeoLongitude = g.Longitude;
    r = rec;
  });
  dplane::CeaInfo.Update([&r](dplane::ceaGlobalInfoData& d) {
    d.GeoLatitude = r.GeoLatitude;
    d.GeoLongitude = r.GeoLongitude;
    d.PublicIp = r.RmPublicIp;
  });
}

}  // namespace device
