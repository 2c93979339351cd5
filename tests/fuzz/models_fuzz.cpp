// The client's decoders of the agent's replies. The first byte picks the decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/client_records.h"
#include "models/decoding.h"
#include "models/models.h"

namespace {

// What a record encodes, it decodes again to the same record.
template <typename T>
void RoundTrip(const DecodeResult<T>& r) {
  if (!r) return;
  r.value().description();
  auto again = T::decode(r.value().encode());
  if (!again || !(again.value() == r.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: RoundTrip(StatusModel::decode(body)); break;
    case 1: if (auto r = TunnelModel::decodeList(body)) describeList(r.value()); break;
    case 2: if (auto r = OverlayRoutesModel::decodeList(body)) describeList(r.value()); break;
    case 3: RoundTrip(VersionModel::decode(body)); break;
    case 4: RoundTrip(PreferencesModel::decode(body)); break;
    case 5: RoundTrip(SettingsModel::decode(body)); break;
    case 6: if (auto r = decodeStringList(body); !r) r.error().description(); break;
  }
  return 0;
}
