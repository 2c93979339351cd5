/*
 * Renders decoding failures as one console line and decodes a JSON array of strings, stopping at
 * the first element that is not a string.
 */
#include "models/decoding.h"

#include "models/json_decoder.h"

const char* toString(DecodingErrorKind kind) {
  switch (kind) {
    case DecodingErrorKind::valueNotFound:
      return "valueNotFound";
    case DecodingErrorKind::typeMismatch:
      return "typeMismatch";
    case DecodingErrorKind::dataCorrupted:
      return "dataCorrupted";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a stray integer.
  return "unknown";
}

std::string DecodingError::description() const {
  std::string path;
  // Keys join with dots, so {"Index 1", "heartbeatok"} renders as "Index 1.heartbeatok"; an empty
  // path renders as [].
  for (const auto& p : codingPath) {
    if (!path.empty()) path += ".";
    path += p;
  }
  return std::string(toString(kind)) + " at [" + path + "]: " + debugDescription;
}

DecodeResult<std::vector<std::string>> decodeStringList(std::string_view body) {
  using decoding::json;
  json root;
  DecodingError err;
  if (!decoding::parse(body, root, err) || !decoding::expectArray(root, err)) return err;
  std::vector<std::string> out;
  out.reserve(root.size());
  for (size_t i = 0; i < root.size(); ++i) {
    const json& v = root[i];
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
      continue;
    }
    // A null element is a missing value and any other non-string a type mismatch, the same split
    // expectObject makes for records; the path is the element's index.
    if (v.is_null()) {
      return DecodingError{
          DecodingErrorKind::valueNotFound, {decoding::indexKey(i)}, "Expected a string but found null value instead."};
    }
    return DecodingError{DecodingErrorKind::typeMismatch,
                         {decoding::indexKey(i)},
                         std::string("Expected to decode a string but found ") + decoding::typeName(v) + " instead."};
  }
  return out;
}
