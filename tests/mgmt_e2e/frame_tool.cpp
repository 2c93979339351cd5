// cea_mgmt_frame TYPE JSON: writes the framed request body for one configuration message
// (4 tunnel, 5 key, 8 overlay route, 0 policy groups) given in its JSON form; JSON "-"
// reads it from standard input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "dplanemgmt/schema.h"

// Exit status 2 for bad usage or an unknown type, and 1 when the JSON does not decode into the
// chosen message.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TYPE JSON\n", argv[0]);
    return 2;
  }
  // A TYPE that is not a number parses as 0 and so selects policy groups.
  uint32_t type = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  std::unique_ptr<google::protobuf::Message> m;
  switch (type) {
    case 0:
      m = std::make_unique<dplanemgmt::Pgi>();
      break;
    case 4:
      m = std::make_unique<dplanemgmt::Tunnel>();
      break;
    case 5:
      m = std::make_unique<dplanemgmt::Key>();
      break;
    case 8:
      m = std::make_unique<dplanemgmt::OverlayRoute>();
      break;
    default:
      std::fprintf(stderr, "unknown type %u\n", type);
      return 2;
  }
  std::string json = argv[2];
  if (json == "-") json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (std::string err = dplanemgmt::DecodeJson(json, *m); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::string p = m->SerializeAsString();
  uint32_t len = static_cast<uint32_t>(p.size());
  // Eight header bytes: the type, then the payload length, each as 4 bytes big-endian. For
  // example, type 4 with a 300-byte payload gives 00 00 00 04 00 00 01 2C.
  unsigned char hdr[8];
  for (int i = 0; i < 4; ++i) {
    hdr[i] = static_cast<unsigned char>(type >> (24 - 8 * i));
    hdr[4 + i] = static_cast<unsigned char>(len >> (24 - 8 * i));
  }
  std::fwrite(hdr, 1, 8, stdout);
  std::fwrite(p.data(), 1, p.size(), stdout);
  return 0;
}
