// Framed configuration requests: the frame reader, then the binary decoder of the message
// its type names, then the log text (which must never show key material).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dplanemgmt/framed.h"
#include "dplanemgmt/schema.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  dplanemgmt::protoTLV j = dplanemgmt::getCorvaneProtoTLV();
  if (!dplanemgmt::ParseFrame(body, j).empty()) return 0;
  if (j.protobuf.size() != j.msglen || j.msglen > size - dplanemgmt::kFrameHeader) std::abort();
  switch (j.msgtype % 6) {
    case 0: {
      dplanemgmt::Pgi m;
      if (dplanemgmt::DecodeBinary(j.protobuf, m).empty()) (void)dplanemgmt::MessageText(m);
      break;
    }
    case 1: {
      dplanemgmt::Policy m;
      if (dplanemgmt::DecodeBinary(j.protobuf, m).empty()) (void)dplanemgmt::MessageText(m);
      break;
    }
    case 2: {
      dplanemgmt::Contract m;
      if (dplanemgmt::DecodeBinary(j.protobuf, m).empty()) (void)dplanemgmt::MessageText(m);
      break;
    }
    case 3: {
      dplanemgmt::OverlayRoute m;
      if (dplanemgmt::DecodeBinary(j.protobuf, m).empty()) (void)dplanemgmt::MessageText(m);
      break;
    }
    case 4: {
      dplanemgmt::Tunnel m;
      if (dplanemgmt::DecodeBinary(j.protobuf, m).empty()) (void)dplanemgmt::MessageText(m);
      break;
    }
    default: {
      dplanemgmt::Key m;
      if (!dplanemgmt::DecodeBinary(j.protobuf, m).empty()) break;
      std::string text = dplanemgmt::MessageText(m);
      // A key of a few characters could occur in the text by chance; longer ones must not.
      for (const std::string* secret : {&m.encrkey(), &m.hashkey()})
        if (secret->size() >= 12 && *secret != dplanemgmt::kMasked && text.find(*secret) != std::string::npos)
          std::abort();
      break;
    }
  }
  return 0;
}
