// Replies of the scanning daemon through the result parser. Input: one byte that picks the
// record separator (null or line feed) and whether the sent path is known, then the reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dplane/clamd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  char sep = (data[0] & 1) ? '\n' : '\0';
  std::string_view sent = (data[0] & 2) ? "/tmp/x: y" : "";
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const dplane::ClamdResult& r : dplane::ParseClamdReply(reply, sep, sent)) {
    if (r.status != "" && r.status != "OK" && r.status != "FOUND" && r.status != "ERROR") std::abort();
    if (r.path.size() + r.description.size() > reply.size()) std::abort();
    if (r.path.find(sep) != std::string::npos || r.description.find(sep) != std::string::npos) std::abort();
  }
  return 0;
}
