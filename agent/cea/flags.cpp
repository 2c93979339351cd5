/*
 * Declares typed options, parses a list of words into them, and renders the usage. Int, String and
 * Bool store a Flag holding its default both as text and as a parsed value. Parse walks the words,
 * splits "name=value", looks the name up and lets Set convert the value by kind, using ParseInt
 * for integers. Usage and the getters read the same name-ordered map; a getter returns the parsed
 * value or the default, and at() throws std::out_of_range for a name that was never registered.
 */
#include "cea/flags.h"

#include <cerrno>
#include <cstdlib>

#include "util/fmt.h"

namespace cea {

namespace {

// A signed 64-bit integer in decimal, or with a 0x, 0o, 0b or 0 prefix for hexadecimal,
// octal and binary. "" when valid.
std::string ParseInt(const std::string& s, int64_t& out) {
  std::string_view v = s;
  bool neg = false;
  // The sign is optional. A lone "+" or "-" leaves nothing behind and is rejected below.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    // "| 0x20" lower-cases an ASCII letter, so 0X, 0O and 0B are accepted too.
    char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) v.remove_prefix(2);
    else base = 8;
  }
  if (v.empty()) return "parse error";
  // Underscores may stand between digits (and after a base prefix), as in 1_000 or 0x_ff.
  std::string digits;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] != '_') {
      digits += v[k];
      continue;
    }
    // An underscore must follow a digit. At the start it is allowed only after a removed prefix
    // such as 0x. It may not end the number or sit next to another underscore, so "1__0" and "_5"
    // fail.
    bool afterDigitOrPrefix = k > 0 ? v[k - 1] != '_' : base != 10;
    if (!afterDigitOrPrefix || k + 1 == v.size() || v[k + 1] == '_') return "parse error";
  }
  v = digits;
  if (v.empty()) return "parse error";
  uint64_t n = 0;
  bool overflow = false;
  for (char c : v) {
    // Letters map to 10-35 and any other character to 99, so a character that is not a digit in
    // this base fails the check below.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
    if (d >= base) return "parse error";
    // The overflow check comes before the multiplication. Scanning goes on afterwards, so a bad
    // digit later in the number still reports a parse error rather than "out of range".
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    else n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A negative number may reach 2^63, which allows INT64_MIN.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || n > limit) return "value out of range";
  // 0 - n is computed as unsigned, so n = 2^63 gives INT64_MIN without signed overflow.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return "";
}

}  // namespace

void FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag f{Kind::Int, usage, std::to_string(def), def, "", false};
  // Registering a name a second time replaces the earlier flag.
  flags_[name] = f;
}

void FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag f{Kind::String, usage, def, 0, def, false};
  flags_[name] = f;
}

void FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag f{Kind::Bool, usage, def ? "true" : "false", 0, "", def};
  flags_[name] = f;
}

// On failure the parsed value is left unchanged, because ParseInt writes out only on success.
std::string FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Int:
      return ParseInt(value, f.i);
    case Kind::String:
      f.s = value;
      return "";
    case Kind::Bool:
      // Only the exact words "true" and "false" are accepted; "1" and "yes" fail.
      if (value == "true") f.b = true;
      else if (value == "false") f.b = false;
      else return "parse error";
      return "";
  }
  return "parse error";
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string& diag) {
  auto fail = [&](const std::string& err) {
    diag = err + "\n" + Usage();
    return Result::Error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    // A word shorter than two characters or without a leading dash ends the options, so "" and a
    // lone "-" become positional.
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = w.substr(dashes);
    // Catches "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + w);
    ++i;
    bool hasValue = false;
    std::string value;
    // The split happens at the first "=", so the value may contain more "=" signs.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for the usage only when no option of that name is registered.
      if (name == "help" || name == "h") {
        diag = Usage();
        return Result::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean without "=" is set to true and never takes the next word.
      if (!hasValue) value = "true";
      if (std::string err = Set(f, value); !err.empty())
        return fail(util::Sprintf("invalid boolean value %q for -%s: %s", value, name, err));
      continue;
    }
    // Other kinds take the next word even when it starts with a dash, as in "-user -x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (std::string err = Set(f, value); !err.empty())
      return fail(util::Sprintf("invalid value %q for flag -%s: %s", value, name, err));
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::Int) line += " int";
    if (f.kind == Kind::String) line += " string";
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // Every newline inside a usage text gets the same indent; p moves past the 6 characters that
    // were inserted.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // Defaults of "", "0" or "false" are not shown.
    bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero) line += f.kind == Kind::String ? util::Sprintf(" (default %q)", f.def) : " (default " + f.def + ")";
    out += line + "\n";
  }
  return out;
}

int64_t FlagSet::GetInt(const std::string& name) const { return flags_.at(name).i; }
std::string FlagSet::GetString(const std::string& name) const { return flags_.at(name).s; }
bool FlagSet::GetBool(const std::string& name) const { return flags_.at(name).b; }

}  // namespace cea
