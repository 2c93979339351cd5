// Framed configuration requests on "/policy" and "/encr": a 4-byte type, a 4-byte length
// (both big-endian) and one message in the binary encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"

namespace dplanemgmt {

// The largest body a framed request may have; a configuration of thousands of routes
// fits many times over.
inline constexpr size_t kMaxFramedBody = 4u << 20;
inline constexpr size_t kFrameHeader = 8;

// The frame record: type, payload length and the payload (a view into the body).
struct protoTLV {
  uint32_t msgtype = 0;
  uint32_t msglen = 0;
  std::string_view protobuf;
};

// A new frame record with every field zero.
protoTLV getCorvaneProtoTLV();

// Reads a frame from body into j. "" on success; otherwise the reason, and j is left as it
// was: a body shorter than the header, longer than kMaxFramedBody, or whose length runs
// past its end. Bytes after the payload are ignored.
std::string ParseFrame(std::string_view body, protoTLV& j);

// Reads the request body into j and returns the payload; an empty view with j unchanged
// when the body does not hold a frame (the reason is logged).
std::string_view extractProtobuf(const common::Request& r, protoTLV& j);

}  // namespace dplanemgmt
