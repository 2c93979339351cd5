// The properties file reader, and the promise its writer makes: every pair it accepts
// comes back from the reader (the value's surrounding blanks trimmed) and no other.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "util/props.h"

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> parsed;
  std::string err;
  util::ParseProperties(text, parsed, err);

  // Each input line read as one key=value pair to store.
  std::map<std::string, std::string> stored, want;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (util::PropertyStorable(k, v)) {
      stored[std::string(k)] = std::string(v);
      want[std::string(k)] = std::string(Trim(v));  // the reader trims the value's blanks
    }
  }
  std::map<std::string, std::string> back;
  if (!util::ParseProperties(util::PropertiesText(stored), back, err) || back != want) std::abort();
  return 0;
}
