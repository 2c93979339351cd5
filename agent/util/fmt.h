// Text formatting in the style the agent's log lines and console notes use:
// Sprint joins values (a blank only between two neighbours that are both non-text),
// Sprintln joins them with single blanks, Sprintf takes printf-style verbs
// (%s %v %d %q %x %X %t %f %g %c %%, with flags, width and precision) over
// C++ values instead of a C vararg list, so a wrong type can never crash.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace util {

// One formatted argument, type-erased.
struct FmtArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Char, Ptr, List };
  Kind kind = Kind::Str;
  std::string s;  // Str, List (already rendered "[a b]")
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const void* p = nullptr;
};

namespace fmtdetail {

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
concept Iterable = requires(const T& v) {
  v.begin();
  v.end();
};

std::string RenderDefault(const FmtArg& a);

template <typename T>
FmtArg Make(const T& v);

inline FmtArg MakeStr(std::string s) {
  FmtArg a;
  a.kind = FmtArg::Kind::Str;
  a.s = std::move(s);
  return a;
}

template <typename T>
FmtArg Make(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Char;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return MakeStr(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    return MakeStr(v.message());
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return MakeStr(v.what());
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::Kind::Ptr;
    a.p = static_cast<const void*>(v);
  } else if constexpr (Iterable<D>) {
    // Lists print as "[a b c]", like the system's own console and log output.
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FmtArg ea = Make(e);
      out += RenderDefault(ea);
    }
    out += "]";
    a.kind = FmtArg::Kind::List;
    a.s = std::move(out);
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    return MakeStr(os.str());
  } else {
    static_assert(sizeof(D) == 0, "value cannot be formatted");
  }
  return a;
}

std::string SprintImpl(const std::vector<FmtArg>& args);
std::string SprintlnImpl(const std::vector<FmtArg>& args);
std::string SprintfImpl(std::string_view format, const std::vector<FmtArg>& args);

}  // namespace fmtdetail

// Appends v in double quotes with the escapes of a quoted string literal: \" \\ \a \b \f
// \n \r \t \v, \xNN for other control bytes and invalid UTF-8, \uNNNN for runes that do
// not print. Printable UTF-8 stays as it is.
void AppendQuoted(std::string& out, std::string_view v);

// Print style: values concatenated, a blank only between two non-text neighbours.
template <typename... Args>
std::string Sprint(const Args&... args) {
  return fmtdetail::SprintImpl({fmtdetail::Make(args)...});
}

// Line style: values separated by single blanks (no line feed added).
template <typename... Args>
std::string Sprintln(const Args&... args) {
  return fmtdetail::SprintlnImpl({fmtdetail::Make(args)...});
}

// Format style.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmtdetail::SprintfImpl(format, {fmtdetail::Make(args)...});
}

}  // namespace util
