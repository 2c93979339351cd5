// The built-in country table ("countries.csv": code, latitude, longitude, name) and the
// location override that pins the reported location to a country's centre. The override
// lives in memory only; the geolocation refresh at login applies it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// The bytes of the built-in table.
extern const std::string_view kCountriesCsv;

// CSV as the table uses it: "," between fields, double quotes around a field (a doubled
// quote inside stands for one), LF or CRLF line ends, blank lines skipped; every record
// must have as many fields as the first. Returns the records, or the error of the first
// bad line (and no records).
struct CsvResult {
  std::vector<std::vector<std::string>> records;
  std::string error;
};
CsvResult ParseCsv(std::string_view text);

// Unicode simple case folding equality (the Latin, Greek and Cyrillic letters).
bool EqualFold(std::string_view a, std::string_view b);

struct CountryCoords {
  std::string lat, lng, cnty;
};
// Looks a country up by name in table (the built-in one by default), letter case ignored;
// the header line takes no part. Three empty texts when nothing matches. A table the
// parser rejects is fatal.
CountryCoords readCountriesCsv(const std::string& countryName, std::string_view table = kCountriesCsv);

// Sets (enable 1) or clears (any other value) the location override.
bool SetLocation(int enable, const std::string& country);

struct LocationView {
  int Enable = 0;
  std::string Country, Latitude, Longitude;
  int64_t Cleared = 0;
};
// The override when it is on, the current geolocation otherwise.
LocationView ShowLocation();

// The location refresh of the post-login worker: asks the providers again (the override
// applies) and copies the result into the device record and the agent record.
void reinitGeoLocAtLogin();

}  // namespace device
