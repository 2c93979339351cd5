// The CSV reader and the case-insensitive name comparison of the country table.
#include "common/device/country.h"

namespace device {

namespace {

// One code point from UTF-8; an invalid byte stands for itself (as 0xFFFD would, but
// keeping different bytes different).
char32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  constexpr char32_t kBad = 0x110000;  // outside Unicode: equal only to the same bad byte
  int n = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    ++i;
    return kBad + c;
  }
  char32_t r = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return kBad + c;
    }
    r = (r << 6) | (d & 0x3F);
  }
  i += static_cast<size_t>(n) + 1;
  return r;
}

// Simple case folding for the scripts of country names (and the few letters whose folds
// cross blocks).
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0xB5) return 0x3BC;
  if (r == 0x178) return 0xFF;
  if (r == 0x17F) return 's';
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  // Dotted capital I and dotless small i (0x130, 0x131) fold to nothing else.
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(NextRune(a, i)) != Fold(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

CsvResult ParseCsv(std::string_view text) {
  CsvResult res;
  size_t i = 0;
  size_t line = 1;
  size_t want = 0;
  auto fail = [&](const std::string& why) {
    res.records.clear();
    res.error = "record on line " + std::to_string(line) + ": " + why;
    return res;
  };
  while (i < text.size()) {
    // Blank lines are no records.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    std::vector<std::string> rec;
    size_t startLine = line;
    for (;;) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) {
            line = startLine;
            return fail("extraneous or missing \" in quoted-field");
          }
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          return fail("extraneous or missing \" in quoted-field");
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          if (text[i] == '"') return fail("bare \" in non-quoted-field");
          field += text[i++];
        }
      }
      rec.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') {
        ++i;
        ++line;
      }
      break;
    }
    if (res.records.empty()) want = rec.size();
    if (rec.size() != want) {
      line = startLine;
      return fail("wrong number of fields");
    }
    res.records.push_back(std::move(rec));
  }
  return res;
}

}  // namespace device
