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
  dplanemgmt::RegisterSchemas();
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
      // The text must not depend on the keys: with them replaced it stays the same.
      dplanemgmt::Key other = m;
      if (!other.encrkey().empty()) other.set_encrkey("other key");
      if (!other.hashkey().empty()) other.set_hashkey("other key");
      if (dplanemgmt::MessageText(m) != dplanemgmt::MessageText(other)) std::abort();
      break;
    }
  }
  return 0;
}
