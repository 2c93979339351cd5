// Strict JSON decoding of the agent's replies into the client's value records (no Qt).
//
// Rules shared by every record: an absent key or a null value leaves the field absent; a value of
// the wrong JSON type fails the whole decode with its key path; text that is not JSON is
// corrupted data; a top-level null where a record or list is required is a missing value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

enum class DecodingErrorKind { valueNotFound, typeMismatch, dataCorrupted };

struct DecodingError {
  DecodingErrorKind kind = DecodingErrorKind::dataCorrupted;
  // Keys and list positions from the top, e.g. {"Index 1", "heartbeatok"}.
  std::vector<std::string> codingPath;
  std::string debugDescription;

  // One line: kind, path and description, for the console.
  std::string description() const;
};

const char* toString(DecodingErrorKind kind);

// Either a decoded value or the failure; never a partly filled value.
template <typename T>
class DecodeResult {
 public:
  DecodeResult(T value) : v_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
  DecodeResult(DecodingError error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const DecodingError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DecodingError> v_;
};

using OptString = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;

// The plain list of texts of "/oper/messages" (null is a missing value, as for any list).
DecodeResult<std::vector<std::string>> decodeStringList(std::string_view body);
