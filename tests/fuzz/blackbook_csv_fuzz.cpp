// Domain list text through the CSV loader and the hash table: every name of an accepted
// text is found again, in lower and in upper case, with the fields of the last record
// naming it (names differing only in ASCII case are one name).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "dplane/blackbook.h"

namespace {

std::string AsciiCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  auto book = dplane::BlackBook::Parse(text, false, &err);
  if (!book) {
    if (err.empty()) std::abort();
    return 0;
  }
  // A naive reading of the same text: the last type given for each name.
  std::map<std::string, std::string> want;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
    if (c1 == 0) continue;
    want[AsciiCase(line.substr(0, c1), false)] = std::string(line.substr(c1 + 1, c2 - c1 - 1));
  }
  if (want.size() != book->Names()) std::abort();
  for (const auto& [name, type] : want) {
    for (const std::string& asked : {name, AsciiCase(name, true)}) {
      const dplane::malwareEntryDetails* d = book->Lookup(asked);
      if (!d || d->malwareType != type) std::abort();
    }
  }
  return 0;
}
