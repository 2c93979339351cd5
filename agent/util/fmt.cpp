/*
 * Renders type-erased FmtArg values for Sprint, Sprintln and Sprintf, and quotes strings for %q.
 * Each Impl walks its argument vector once and turns each value into text through RenderDefault or
 * a verb-specific helper, so all verbs share one default rendering. AppendQuoted copies printable
 * ASCII in runs, checks every byte from 0x80 up as UTF-8 through DecodeUtf8 and escapes what
 * IsNonPrintRune flags. A verb that does not fit its value, or a wrong argument count, is written
 * into the output as a %!... marker instead of failing.
 */
#include "util/fmt.h"

#include <cinttypes>
#include <cstdio>

namespace util {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length: 0xc2 to 0xdf gives two bytes, 0xe0 to 0xef three, 0xf0 to 0xf4
  // four; 0xc0, 0xc1, 0xf5 and up and stray continuation bytes give 0, so the caller escapes that
  // one byte.
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. For d0 96, r starts at 0x10 and becomes (0x10 << 6) | 0x16 = 0x416.
  r = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Refuses overlong three- and four-byte forms, values past 0x10ffff and surrogate halves, so
  // each accepted sequence is the shortest encoding of one scalar value.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Runes that are valid but not shown as they are: C1 controls, invisible format
// characters, separators, private use and non-characters.
bool IsNonPrintRune(uint32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) ||
         (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) ||
         (r & 0xfffe) == 0xfffe || r >= 0xf0000;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (size_t i = 0; i < v.size();) {
    // Plain printable ASCII goes in whole runs.
    size_t j = i;
    while (j < v.size() && v[j] >= 0x20 && v[j] < 0x7f && v[j] != '"' && v[j] != '\\') ++j;
    if (j > i) {
      out.append(v.data() + i, j - i);
      i = j;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      uint32_t r = 0;
      size_t n = DecodeUtf8(v, i, r);
      char b[16];
      // Invalid UTF-8 is escaped one byte at a time and decoding restarts at the next byte, so
      // valid sequences after a bad byte still print as they are.
      if (n == 0) {
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
        ++i;
      } else {
        if (IsNonPrintRune(r)) {
          std::snprintf(b, sizeof b, r > 0xffff ? "\\U%08x" : "\\u%04x", r);
          out += b;
        } else {
          out.append(v.substr(i, n));
        }
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace util

namespace util::fmtdetail {

namespace {

bool IsText(const FmtArg& a) { return a.kind == FmtArg::Kind::Str; }

// 'v' and 'g' share %g; with no precision it tries 1 to 17 significant digits and keeps the first
// text strtod reads back as the same value, so 2.5 prints "2.5" rather than a six-digit form. 'e'
// and the other verbs default to six digits.
std::string FormatDouble(double f, char verb, int prec) {
  char buf[64];
  if (verb == 'v' || verb == 'g') {
    if (prec < 0) {
      // Shortest form that reads back the same value.
      for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, f);
        if (std::strtod(buf, nullptr) == f) break;
      }
    } else {
      std::snprintf(buf, sizeof buf, "%.*g", prec, f);
    }
  } else if (verb == 'e') {
    std::snprintf(buf, sizeof buf, "%.*e", prec < 0 ? 6 : prec, f);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, f);
  }
  return buf;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string Hex(const FmtArg& a, bool upper) {
  char buf[40];
  const char* f = upper ? "%" PRIX64 : "%" PRIx64;
  switch (a.kind) {
    case FmtArg::Kind::Int:
      if (a.i < 0) {
        // A negative Int prints as a minus sign and the hex of its magnitude: -255 gives "-ff",
        // not a two's-complement pattern.
        std::snprintf(buf, sizeof buf, f, static_cast<uint64_t>(-a.i));
        return std::string("-") + buf;
      }
      std::snprintf(buf, sizeof buf, f, static_cast<uint64_t>(a.i));
      return buf;
    case FmtArg::Kind::Uint:
    case FmtArg::Kind::Char:
      std::snprintf(buf, sizeof buf, f, a.kind == FmtArg::Kind::Uint ? a.u : static_cast<uint64_t>(a.i));
      return buf;
    default: {
      // Text and lists are hex-encoded byte by byte, two digits each; Float, Bool and Ptr are
      // first rendered by default, so true becomes the hex of the four bytes of "true".
      std::string s = a.kind == FmtArg::Kind::Str || a.kind == FmtArg::Kind::List ? a.s : RenderDefault(a);
      std::string out;
      for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", c);
        out += buf;
      }
      return out;
    }
  }
}

}  // namespace

std::string RenderDefault(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Str:
    case FmtArg::Kind::List:
      return a.s;
    case FmtArg::Kind::Int:
      return std::to_string(a.i);
    case FmtArg::Kind::Uint:
      return std::to_string(a.u);
    case FmtArg::Kind::Float:
      return FormatDouble(a.f, 'v', -1);
    case FmtArg::Kind::Bool:
      return a.b ? "true" : "false";
    case FmtArg::Kind::Char:
      return std::to_string(a.i);
    case FmtArg::Kind::Ptr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", a.p);
      return buf;
    }
  }
  return {};
}

std::string SprintImpl(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // IsText is true only for Str, so List counts as non-text: Sprint("n=", 1, 2, "x", 3) gives
    // "n=1 2x3", the only blank falling between 1 and 2.
    if (k > 0 && !IsText(args[k - 1]) && !IsText(args[k])) out += ' ';
    out += RenderDefault(args[k]);
  }
  return out;
}

std::string SprintlnImpl(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    out += RenderDefault(args[k]);
  }
  return out;
}

std::string SprintfImpl(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' as the last byte, or a format ending inside flags, width or precision, writes
    // %!(NOVERB) and stops.
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool minus = false, zero = false, plus = false, space = false;
    for (; i < format.size(); ++i) {
      char fl = format[i];
      if (fl == '-') minus = true;
      else if (fl == '0') zero = true;
      else if (fl == '+') plus = true;
      else if (fl == ' ') space = true;
      else if (fl == '#') {}
      else break;
    }
    int width = -1, prec = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = (width < 0 ? 0 : width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        prec = prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // %% writes one percent sign and consumes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Running out of arguments writes %!verb(MISSING) and goes on, so later literal text still
    // appears.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string piece;
    // Bool, Char, Ptr, Str and List are not numeric: they get no sign from + or space and are
    // padded with blanks even under the 0 flag.
    bool numeric = a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint || a.kind == FmtArg::Kind::Float;
    switch (verb) {
      case 'v':
      case 's':
        piece = a.kind == FmtArg::Kind::Float ? FormatDouble(a.f, 'v', prec) : RenderDefault(a);
        if (verb == 's' && prec >= 0 && (a.kind == FmtArg::Kind::Str) && static_cast<size_t>(prec) < piece.size())
          piece.resize(prec);
        break;
      case 'd':
        // A Float under %d is not converted: it prints as %!d(float=2.5).
        if (a.kind == FmtArg::Kind::Float) piece = "%!d(float=" + FormatDouble(a.f, 'v', -1) + ")";
        else piece = RenderDefault(a);
        break;
      case 'q':
        piece = a.kind == FmtArg::Kind::Str ? Quote(a.s) : Quote(RenderDefault(a));
        break;
      case 'x':
      case 'X':
        piece = Hex(a, verb == 'X');
        break;
      case 't':
        piece = RenderDefault(a);
        break;
      case 'c':
        piece = std::string(1, static_cast<char>(a.kind == FmtArg::Kind::Uint ? a.u : a.i));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        // 'F' is passed on as 'f'; Int and Uint are converted to double for f, e and g, and other
        // kinds fall back to their default text.
        piece = a.kind == FmtArg::Kind::Float ? FormatDouble(a.f, verb == 'F' ? 'f' : verb, prec)
                : a.kind == FmtArg::Kind::Int ? FormatDouble(static_cast<double>(a.i), verb, prec)
                : a.kind == FmtArg::Kind::Uint ? FormatDouble(static_cast<double>(a.u), verb, prec)
                                               : RenderDefault(a);
        break;
      default:
        piece = std::string("%!") + verb + "(" + RenderDefault(a) + ")";
    }
    if (numeric && (plus || space) && !piece.empty() && piece[0] != '-') piece.insert(0, plus ? "+" : " ");
    if (width > 0 && piece.size() < static_cast<size_t>(width)) {
      size_t pad = width - piece.size();
      if (minus) piece.append(pad, ' ');
      else if (zero && numeric) {
        // Zero padding goes after a leading sign, so "%05d" of -42 gives "-0042"; with '-' the
        // padding is blanks on the right and the 0 flag has no effect.
        size_t at = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
        piece.insert(at, pad, '0');
      } else piece.insert(0, pad, ' ');
    }
    out += piece;
  }
  // Unused arguments are listed comma-separated in one trailing marker: Sprintf("%d", 1, 2) gives
  // "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += RenderDefault(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace util::fmtdetail
