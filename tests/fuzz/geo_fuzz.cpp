// Geolocation provider replies (the echo provider is plain HTTP: anyone on the path can
// answer). The first byte picks the provider. Whatever is accepted keeps the record's bounds
// and can be saved in the properties file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/geo.h"
#include "util/log.h"
#include "util/props.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto provider = static_cast<util::GeoProvider>(data[0] % 3);
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto [g, err] = util::GeoFromReply(provider, body);
  if (!err.empty()) return 0;
  for (const std::string* f : {&g.IP, &g.Country, &g.Region, &g.City, &g.Latitude, &g.Longitude, &g.Timezone}) {
    if (f->size() > 256) std::abort();
  }
  if (!util::PropertyStorable("geoLoc", g.saveText())) std::abort();
  return 0;
}
