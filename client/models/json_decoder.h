// Internal helpers of the record decoders: strict field readers over nlohmann::json that
// report failures with their key path.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/decoding.h"

namespace decoding {

using json = nlohmann::json;

inline const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

// The deepest nesting and the most values of a reply. The agent's replies nest three levels
// and list at most some hundred thousand messages or routes; a tree takes some thirty times the
// text's size when the text is nothing but tiny values ("[[[[" or "[1,1,1"), so a reply is
// refused at the bound rather than built whole.
inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxValues = std::size_t{1} << 20;

// Parses the whole body; text that is not JSON (or trails garbage) is corrupted data, and so is
// JSON beyond the bounds above.
inline bool parse(std::string_view body, json& out, DecodingError& err) {
  // Thrown by the bound below to end the parse at once; caught here.
  struct OverBound {};
  std::size_t values = 0;
  const json::parser_callback_t bound = [&values](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens || event == json::parse_event_t::value) {
      // A value's depth is that of its container; an opening's, that of the container it opens.
      if (depth + (opens ? 1 : 0) > kMaxDepth || ++values > kMaxValues) throw OverBound{};
    }
    return true;
  };
  try {
    out = json::parse(body.begin(), body.end(), bound, /*allow_exceptions=*/false);
  } catch (const OverBound&) {
    out = json();
    err = {DecodingErrorKind::dataCorrupted, {}, "The given data nests deeper or holds more values than a reply can."};
    return false;
  }
  if (out.is_discarded()) {
    err = {DecodingErrorKind::dataCorrupted, {}, "The given data was not valid JSON."};
    return false;
  }
  return true;
}

// Reads the fields of one object; the first failure sticks and later reads do nothing.
class ObjectReader {
 public:
  ObjectReader(const json& obj, std::vector<std::string> path) : obj_(obj), path_(std::move(path)) {}

  bool failed() const { return failed_; }
  const DecodingError& error() const { return err_; }

  void read(const char* key, OptString& field) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, "a string", *v);
    field = v->get<std::string>();
  }

  void read(const char* key, OptBool& field) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, "a boolean", *v);
    field = v->get<bool>();
  }

  void read(const char* key, OptInt& field) {
    const json* v = find(key);
    if (!v) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      field = v->get<std::int64_t>();
      return;
    }
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return corrupted(key, "Parsed JSON number <" + v->dump() + "> does not fit in Int64.");
      }
      field = static_cast<std::int64_t>(u);
      return;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // 2^63 is the first double past the range; whole numbers below it convert exactly.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        field = static_cast<std::int64_t>(d);
        return;
      }
      return corrupted(key, "Parsed JSON number <" + v->dump() + "> does not fit in Int64.");
    }
    mismatch(key, "a number", *v);
  }

 private:
  // nullptr for an absent key, a null value, or after a failure.
  const json* find(const char* key) {
    if (failed_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* expected, const json& found) {
    fail(DecodingErrorKind::typeMismatch, key,
         std::string("Expected to decode ") + expected + " but found " + typeName(found) + " instead.");
  }
  void corrupted(const char* key, std::string why) { fail(DecodingErrorKind::dataCorrupted, key, std::move(why)); }
  void fail(DecodingErrorKind kind, const char* key, std::string why) {
    failed_ = true;
    err_.kind = kind;
    err_.codingPath = path_;
    err_.codingPath.emplace_back(key);
    err_.debugDescription = std::move(why);
  }

  const json& obj_;
  std::vector<std::string> path_;
  bool failed_ = false;
  DecodingError err_;
};

// The top level (or a list element) must be an object: null is a missing value, anything else
// a type mismatch.
inline bool expectObject(const json& v, const std::vector<std::string>& path, DecodingError& err) {
  if (v.is_object()) return true;
  if (v.is_null()) {
    err = {DecodingErrorKind::valueNotFound, path, "Expected an object but found null value instead."};
  } else {
    err = {DecodingErrorKind::typeMismatch, path,
           std::string("Expected to decode an object but found ") + typeName(v) + " instead."};
  }
  return false;
}

inline bool expectArray(const json& v, DecodingError& err) {
  if (v.is_array()) return true;
  if (v.is_null()) {
    err = {DecodingErrorKind::valueNotFound, {}, "Expected an array but found null value instead."};
  } else {
    err = {DecodingErrorKind::typeMismatch,
           {},
           std::string("Expected to decode an array but found ") + typeName(v) + " instead."};
  }
  return false;
}

inline std::string indexKey(size_t i) { return "Index " + std::to_string(i); }

// Record types provide: static void decodeFields(ObjectReader&, T&).
template <typename T>
DecodeResult<T> decodeOne(std::string_view body) {
  json root;
  DecodingError err;
  if (!parse(body, root, err) || !expectObject(root, {}, err)) return err;
  T value;
  ObjectReader r(root, {});
  T::decodeFields(r, value);
  if (r.failed()) return r.error();
  return value;
}

template <typename T>
DecodeResult<std::vector<T>> decodeList(std::string_view body) {
  json root;
  DecodingError err;
  if (!parse(body, root, err) || !expectArray(root, err)) return err;
  std::vector<T> out;
  out.reserve(root.size());
  for (size_t i = 0; i < root.size(); ++i) {
    std::vector<std::string> path{indexKey(i)};
    if (!expectObject(root[i], path, err)) return err;
    T value;
    ObjectReader r(root[i], path);
    T::decodeFields(r, value);
    if (r.failed()) return r.error();
    out.push_back(std::move(value));
  }
  return out;
}

// Encoding: present fields only, in declared order.
class ObjectWriter {
 public:
  template <typename Opt>
  void write(const char* key, const Opt& field) {
    if (field) obj_[key] = *field;
  }
  // Invalid UTF-8 in a field set by hand is replaced rather than thrown on.
  std::string dump() const { return obj_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

 private:
  nlohmann::ordered_json obj_ = nlohmann::ordered_json::object();
};

}  // namespace decoding
