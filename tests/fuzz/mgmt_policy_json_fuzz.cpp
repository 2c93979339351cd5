// The heartbeat configuration array: array and element checks, the element's message kind,
// and the strict JSON decoding of its message; masked dumps must hide every key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dplanemgmt/policymsg.h"
#include "dplanemgmt/schema.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  dplanemgmt::RegisterSchemas();
  return 0;
}

namespace {
// v with every non-empty key text replaced.
nlohmann::ordered_json OtherKeys(const nlohmann::ordered_json& v) {
  nlohmann::ordered_json out = v;
  if (out.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if ((it.key() == "encrKey" || it.key() == "hashKey") && it->is_string() && !it->get<std::string>().empty())
        *it = "other key";
      else
        *it = OtherKeys(*it);
    }
  } else if (out.is_array()) {
    for (auto& e : out) e = OtherKeys(e);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json arr;
  if (!dplanemgmt::ParsePolicyArray(text, arr).empty()) {
    if (!arr.empty()) std::abort();
    return 0;
  }
  for (const auto& element : arr) {
    auto [type, value] = dplanemgmt::extractPolicyMsg(element);
    switch (type) {
      case dplanemgmt::kMsgTunnel: {
        dplanemgmt::Tunnel m;
        if (dplanemgmt::DecodeJson(value, m).empty()) (void)dplanemgmt::MessageText(m);
        break;
      }
      case dplanemgmt::kMsgOverlay: {
        dplanemgmt::OverlayRoute m;
        if (dplanemgmt::DecodeJson(value, m).empty()) (void)dplanemgmt::MessageText(m);
        break;
      }
      case dplanemgmt::kMsgGlobal: {
        dplanemgmt::CdpdGlobalConfig m;
        if (dplanemgmt::DecodeJson(value, m).empty()) (void)dplanemgmt::MessageText(m);
        break;
      }
      case dplanemgmt::kMsgKey: {
        dplanemgmt::Key m;
        if (!dplanemgmt::DecodeJson(value, m).empty()) break;
        // Neither the log text nor the masked dump may depend on the keys.
        dplanemgmt::Key other = m;
        if (!other.encrkey().empty()) other.set_encrkey("other key");
        if (!other.hashkey().empty()) other.set_hashkey("other key");
        if (dplanemgmt::MessageText(m) != dplanemgmt::MessageText(other)) std::abort();
        nlohmann::ordered_json e(element);
        if (dplanemgmt::MaskSecrets(e).dump() != dplanemgmt::MaskSecrets(OtherKeys(e)).dump()) std::abort();
        break;
      }
      default:
        if (!value.empty()) std::abort();
    }
  }
  return 0;
}
