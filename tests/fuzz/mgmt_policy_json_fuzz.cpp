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
  return 0;
}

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
        std::string t = dplanemgmt::MessageText(m);
        std::string dump = dplanemgmt::MaskSecrets(nlohmann::ordered_json(element)).dump();
        for (const std::string* secret : {&m.encrkey(), &m.hashkey()}) {
          if (secret->size() < 12 || *secret == dplanemgmt::kMasked) continue;
          if (t.find(*secret) != std::string::npos || dump.find(*secret) != std::string::npos) std::abort();
        }
        break;
      }
      default:
        if (!value.empty()) std::abort();
    }
  }
  return 0;
}
