// The shell's wire encoding: a self-describing stream of length-prefixed messages. Every
// record value is preceded, once per connection and direction, by definitions of the types
// it uses (field names and type numbers), so the two sides match record fields by name and
// may number their types differently.
//
// Records are held as Value trees described by static Type objects: a command's request and
// reply are Values of its record types (records.h). Encoder and Decoder each serve one
// direction of one connection; they are not shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dplaneshell {

enum class Kind { Bool, Int, Uint, String, Bytes, Time, List, Array, Record };

struct Type;
struct FieldDef {
  std::string name;
  const Type* type;
};

// A local type. Integers carry their width so that a received value too large for it fails.
struct Type {
  Kind kind;
  std::string name;  // carried in definitions: "PingRequest", "[]string", "[2]dplane.CovxlanKey", "Time"
  int bits = 64;
  const Type* elem = nullptr;  // List, Array
  int64_t len = 0;             // Array
  std::vector<FieldDef> fields = {};
  // Position of a field by name, or -1.
  int FieldIndex(std::string_view field) const;
};

// The predefined scalar types.
extern const Type kBoolType, kInt8Type, kInt16Type, kInt32Type, kInt64Type, kUint8Type, kUint16Type, kUint32Type,
    kUint64Type, kStringType, kBytesType, kTimeType;

// A time value as it travels: seconds since 0001-01-01 UTC, nanoseconds, zone offset in
// minutes (-1: UTC). set is false for a time that was never set, which is left out of records.
struct WireTime {
  bool set = false;
  int64_t sec = 0;
  int32_t nsec = 0;
  int16_t offsetMin = 0;

  static constexpr int64_t kUnixToInternal = 62135596800;
  // In the device's local zone; false when that zone's offset cannot be written.
  static bool FromSystem(std::chrono::system_clock::time_point t, WireTime* out);
  std::chrono::system_clock::time_point ToSystem() const;
};

// A value of some Type: the member that its kind uses is meaningful; a record holds one item
// per field in declaration order, a list or array its elements.
struct Value {
  const Type* type = nullptr;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
  WireTime t;
  std::vector<Value> items;

  // The zero value of t: records with every field zero, arrays with len zero elements.
  static Value Zero(const Type& t);
  // Left out of a record when zero (records and arrays never are).
  bool IsZero() const;

  // Record fields by name; an unknown name is a programming error (std::logic_error).
  Value& operator[](std::string_view field);
  const Value& operator[](std::string_view field) const;

  // Stores x into the named field according to the field's kind.
  template <class T>
  Value& Set(std::string_view field, const T& x) {
    Value& f = (*this)[field];
    if constexpr (std::is_same_v<T, bool>) {
      f.SetBool(x);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      f.SetInt(static_cast<int64_t>(x));
    } else if constexpr (std::is_integral_v<T>) {
      f.SetUint(static_cast<uint64_t>(x));
    } else {
      f.SetString(std::string(x));
    }
    return *this;
  }
  void SetBool(bool x);
  void SetInt(int64_t x);   // also into unsigned fields (two's complement) for convenience
  void SetUint(uint64_t x);
  void SetString(std::string x);

  bool Bool(std::string_view field) const { return (*this)[field].b; }
  int64_t Int(std::string_view field) const { return (*this)[field].i; }
  uint64_t Uint(std::string_view field) const { return (*this)[field].u; }
  const std::string& Str(std::string_view field) const { return (*this)[field].s; }
};

// The record's field values in declaration order, "{a b [c d] {e f}}", for log lines.
std::string TextForm(const Value& v);

// Integer forms.
void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);

// A sender's numbering of its types: predefined numbers for scalars, otherwise 65 and up in
// the order in which the types are first needed (a record before the types of its fields),
// kept for good. The agent uses one numbering for the whole process.
class TypeNumbers {
 public:
  explicit TypeNumbers(int64_t first = 65) : next_(first) {}
  int64_t Number(const Type& t);

 private:
  void assign(const Type& t);
  std::mutex mu_;
  std::map<const Type*, int64_t> ids_;
  int64_t next_ = 65;
};
TypeNumbers& ProcessTypeNumbers();

// Writes values on one stream.
class Encoder {
 public:
  explicit Encoder(TypeNumbers* numbers = &ProcessTypeNumbers()) : numbers_(numbers) {}
  // Appends to out the definitions this stream has not yet carried and the value message.
  // False (with *err) when a value cannot be written; out is then left unusable.
  bool Encode(const Value& v, std::string& out, std::string* err);

 private:
  bool sendDefs(const Type& t, std::string& out);
  TypeNumbers* numbers_;
  std::set<const Type*> sent_;
};

// Limits of one decoder: bytes of one message, values built for one decoded record, and
// what the definitions a stream may store add up to (a peer could otherwise keep defining
// new types until the agent holds gigabytes of them).
struct DecodeLimits {
  uint64_t maxMessage = 1 << 20;
  size_t maxNodes = 1 << 16;
  int maxDepth = 64;
  size_t maxDefinitionBytes = 1 << 20;
  size_t maxDefinedFields = 8192;
};

// Reads messages of one stream. Feed it one message body at a time (the bytes after the
// byte count).
class Decoder {
 public:
  explicit Decoder(DecodeLimits limits = {}) : limits_(limits) {}

  enum class Result { Definition, Value, Error };
  // A definition is stored; a value message is decoded into a zeroed *out of type want, or
  // skipped when want is null. Extra bytes after a value are ignored.
  Result Message(const uint8_t* p, size_t n, const Type* want, Value* out, std::string* err);
  const DecodeLimits& limits() const { return limits_; }

  // A received type definition.
  struct WireType {
    enum Kind { Array, Slice, Struct, Map, Opaque } kind = Struct;
    std::string name;
    int64_t elem = 0, key = 0, len = 0;
    std::vector<std::pair<std::string, int64_t>> fields;
  };

 private:
  friend struct DecodeState;
  DecodeLimits limits_;
  std::map<int64_t, WireType> defs_;
  size_t defBytes_ = 0, defFields_ = 0;
};

// Reads one message's byte count from the front of a buffer: 0 bytes used when more input is
// needed, -1 on a count that is not allowed (more than 8 bytes, or above limit).
int ReadMessageLength(const uint8_t* p, size_t n, uint64_t limit, uint64_t* len);

// Decodes a whole stream held in memory into values of want, one after the other (for the
// fuzz target and tests): the number of values decoded, or -1 at the first framing error.
int DecodeStream(const uint8_t* p, size_t n, const Type& want, std::vector<Value>* out, std::string* err);

}  // namespace dplaneshell
