// The CSV reader of the country table and its name comparison.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/device/country.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  device::CsvResult r = device::ParseCsv(text);
  if (!r.error.empty() && !r.records.empty()) std::abort();
  for (const auto& rec : r.records) {
    if (rec.size() != r.records.front().size()) std::abort();
  }
  // Comparison is reflexive and symmetric on any bytes.
  size_t half = size / 2;
  std::string_view a = text.substr(0, half), b = text.substr(half);
  if (!device::EqualFold(a, a)) std::abort();
  if (device::EqualFold(a, b) != device::EqualFold(b, a)) std::abort();
  return 0;
}
