/*
 * Turns typed values into a self-describing binary stream and back. Each message is a length
 * prefix, then a signed type number and a body: a negative number carries the definition of a
 * record, list, array or time type, a positive one carries a value of that type. Encoder sends
 * each composite type's definition once, numbered through a TypeNumbers table, before the first
 * record that uses it. Decoder keeps the received definitions across messages, checks a received
 * type against the wanted local Type, matches record fields by name, skips fields the local type
 * lacks, and bounds depth, value count and definition size. DecodeStream splits a buffer into
 * messages and feeds them through one fresh Decoder.
 */
#include "dplaneshell/wire.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace dplaneshell {

// Bool, Int, Uint, String and Bytes get fixed numbers from predefinedId and are never defined on
// the wire; Time needs a definition of its own.
const Type kBoolType{Kind::Bool, "bool"};
const Type kInt8Type{Kind::Int, "int8", 8};
const Type kInt16Type{Kind::Int, "int16", 16};
const Type kInt32Type{Kind::Int, "int32", 32};
const Type kInt64Type{Kind::Int, "int64", 64};
const Type kUint8Type{Kind::Uint, "uint8", 8};
const Type kUint16Type{Kind::Uint, "uint16", 16};
const Type kUint32Type{Kind::Uint, "uint32", 32};
const Type kUint64Type{Kind::Uint, "uint64", 64};
const Type kStringType{Kind::String, "string"};
const Type kBytesType{Kind::Bytes, "[]uint8"};
const Type kTimeType{Kind::Time, "Time"};

namespace {

// Predefined type numbers.
constexpr int64_t kIdBool = 1, kIdInt = 2, kIdUint = 3, kIdFloat = 4, kIdBytes = 5, kIdString = 6, kIdComplex = 7,
                  kIdInterface = 8;
// Received definitions must use numbers from here up; lower numbers are taken by the predefined
// types.
constexpr int64_t kFirstUserId = 64;
// Hard cap of 2^33 bytes on any message length, applied by ReadMessageLength on top of the
// caller's limit.
constexpr uint64_t kMaxMessageEver = uint64_t(1) << 33;
// One version byte, 8 bytes of seconds, 4 of nanoseconds and 2 of offset minutes: 1 + 8 + 4 + 2 =
// 15.
constexpr size_t kTimeLen = 15;
// Bounds on what one stream may define.
constexpr size_t kMaxDefinitions = 1024;
// Checked in readWireType after readCount, which already bounds the count by the bytes left.
constexpr size_t kMaxFieldsPerRecord = 1024;

// 0 means the type has no fixed number and must be numbered and defined (Time, List, Array,
// Record).
int64_t predefinedId(const Type& t) {
  switch (t.kind) {
    case Kind::Bool:
      return kIdBool;
    case Kind::Int:
      return kIdInt;
    case Kind::Uint:
      return kIdUint;
    case Kind::String:
      return kIdString;
    case Kind::Bytes:
      return kIdBytes;
    default:
      return 0;
  }
}

// Writes a record's fields as (delta, value) pairs; the caller writes the final 0.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}
  // Writes the gap from the previous field number and returns the output so the caller appends the
  // value right after it. Numbers must rise: starting from -1, fields 0 and 3 give gaps 1 and 3,
  // so no gap is 0, which would read as the end marker.
  std::string& Field(int n) {
    PutUint(out_, static_cast<uint64_t>(n - last_));
    last_ = n;
    return out_;
  }
  // The 0 gap ends the field list; readFields stops on it.
  void End() { out_.push_back(0); }

 private:
  std::string& out_;
  int last_ = -1;
};

// Byte count as an unsigned integer, then the raw bytes.
void putString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

// An empty name is left out; the number is always written as field 1. readCommon reads that number
// but keeps only the name.
void putCommon(std::string& out, const std::string& name, int64_t id) {
  FieldWriter w(out);
  if (!name.empty()) putString(w.Field(0), name);
  PutInt(w.Field(1), id);
  w.End();
}

// Writes the low `bytes` bytes of v, most significant first: v = 0x1234 with bytes = 2 gives 0x12
// 0x34.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes v's body by kind, recursing into elements and fields. It returns false with *err set for
// a bad time or array length, and false with no message for a kind it does not handle.
bool encodeValue(const Value& v, std::string& out, std::string* err) {
  const Type& t = *v.type;
  switch (t.kind) {
    case Kind::Bool:
      PutUint(out, v.b ? 1 : 0);
      return true;
    case Kind::Int:
      PutInt(out, v.i);
      return true;
    case Kind::Uint:
      PutUint(out, v.u);
      return true;
    case Kind::String:
    case Kind::Bytes:
      putString(out, v.s);
      return true;
    case Kind::Time:
      if (v.t.nsec < 0 || v.t.nsec > 999999999) {
        *err = "time value with nanoseconds out of range";
        return false;
      }
      // Time goes out as a 15-byte string whose first byte is version 1, which decode checks.
      PutUint(out, kTimeLen);
      out.push_back(1);
      putBE(out, static_cast<uint64_t>(v.t.sec), 8);
      putBE(out, static_cast<uint32_t>(v.t.nsec), 4);
      putBE(out, static_cast<uint16_t>(v.t.offsetMin), 2);
      return true;
    case Kind::List:
    case Kind::Array:
      // Arrays carry their count like lists, so the length must equal the type's for the decoder's
      // check to pass.
      if (t.kind == Kind::Array && static_cast<int64_t>(v.items.size()) != t.len) {
        *err = "array value of the wrong length";
        return false;
      }
      PutUint(out, v.items.size());
      for (const auto& e : v.items)
        if (!encodeValue(e, out, err)) return false;
      return true;
    case Kind::Record: {
      FieldWriter w(out);
      for (size_t i = 0; i < v.items.size(); ++i) {
        // Zero fields are left off the wire and come back as the zero that Value::Zero builds.
        // Arrays and records never count as zero, so they are always written.
        if (v.items[i].IsZero()) continue;
        if (!encodeValue(v.items[i], w.Field(static_cast<int>(i)), err)) return false;
      }
      w.End();
      return true;
    }
  }
  return false;
}

}  // namespace

// Linear search; the first field with that name wins, and -1 means no such field.
int Type::FieldIndex(std::string_view field) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field) return static_cast<int>(i);
  return -1;
}

// Splits the instant into floored seconds and a non-negative nanosecond part: -1.5 s gives ns =
// -1500000000, secs = -1 and rem = -500000000, corrected to secs = -2 and rem = 500000000. *out is
// left untouched on failure.
bool WireTime::FromSystem(std::chrono::system_clock::time_point tp, WireTime* out) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm lt = {};
  if (!::localtime_r(&tt, &lt)) return false;
  long off = lt.tm_gmtoff;
  // The local offset must be whole minutes and fit int16. Exactly -1 minute is refused because
  // offsetMin == -1 stands for UTC in TextForm.
  if (off % 60 != 0 || off / 60 == -1 || off / 60 < -32768 || off / 60 > 32767) return false;
  out->set = true;
  out->sec = secs + kUnixToInternal;
  out->nsec = static_cast<int32_t>(rem);
  out->offsetMin = static_cast<int16_t>(off / 60);
  return true;
}

std::chrono::system_clock::time_point WireTime::ToSystem() const {
  using namespace std::chrono;
  using Tp = system_clock::time_point;
  // A peer's seconds may lie anywhere in 64 bits, the clock's span is some 292 years either
  // way: beyond it the time is the clock's end.
  constexpr int64_t kSpan = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (sec < -kSpan + kUnixToInternal) return Tp::min();
  if (sec - kUnixToInternal > kSpan) return Tp::max();
  // offsetMin plays no part: the result is the absolute instant.
  return Tp(duration_cast<system_clock::duration>(seconds(sec - kUnixToInternal) + nanoseconds(nsec)));
}

// Builds the zero of t: one zero per record field in field order, t.len zero elements for an
// array, no elements for a list. The value keeps a pointer to t, so t must outlive it.
Value Value::Zero(const Type& t) {
  Value v;
  v.type = &t;
  if (t.kind == Kind::Record) {
    v.items.reserve(t.fields.size());
    for (const auto& f : t.fields) v.items.push_back(Zero(*f.type));
  } else if (t.kind == Kind::Array) {
    for (int64_t i = 0; i < t.len; ++i) v.items.push_back(Zero(*t.elem));
  }
  return v;
}

// Requires type to be set. A time counts as zero only when unset, a list only when it has no
// elements.
bool Value::IsZero() const {
  switch (type->kind) {
    case Kind::Bool:
      return !b;
    case Kind::Int:
      return i == 0;
    case Kind::Uint:
      return u == 0;
    case Kind::String:
    case Kind::Bytes:
      return s.empty();
    case Kind::Time:
      return !t.set;
    case Kind::List:
      return items.empty();
    case Kind::Array:
    case Kind::Record:
      return false;
  }
  return false;
}

// Throws logic_error when the value is not a record or has no field of that name. The const form
// reuses it through const_cast.
Value& Value::operator[](std::string_view field) {
  int i = type && type->kind == Kind::Record ? type->FieldIndex(field) : -1;
  if (i < 0) throw std::logic_error("no field " + std::string(field) + " in " + (type ? type->name : "?"));
  return items[static_cast<size_t>(i)];
}

const Value& Value::operator[](std::string_view field) const { return const_cast<Value&>(*this)[field]; }

void Value::SetBool(bool x) {
  if (type->kind != Kind::Bool) throw std::logic_error("not a bool field");
  b = x;
}
// Also fills an unsigned field by cast, so -1 stored there becomes 2^64 - 1.
void Value::SetInt(int64_t x) {
  if (type->kind == Kind::Int)
    i = x;
  else if (type->kind == Kind::Uint)
    u = static_cast<uint64_t>(x);
  else
    throw std::logic_error("not an integer field");
}
// Also fills a signed field by cast, so 2^64 - 1 stored there becomes -1.
void Value::SetUint(uint64_t x) {
  if (type->kind == Kind::Uint)
    u = x;
  else if (type->kind == Kind::Int)
    i = static_cast<int64_t>(x);
  else
    throw std::logic_error("not an integer field");
}
void Value::SetString(std::string x) {
  if (type->kind != Kind::String && type->kind != Kind::Bytes) throw std::logic_error("not a string field");
  s = std::move(x);
}

// Human-readable text. Records print their field values in braces and lists or arrays in brackets,
// separated by spaces, with no field names.
std::string TextForm(const Value& v) {
  switch (v.type->kind) {
    case Kind::Bool:
      return v.b ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.i);
    case Kind::Uint:
      return std::to_string(v.u);
    case Kind::String:
    case Kind::Bytes:
      return v.s;
    case Kind::Time: {
      // An unset time prints as the calendar's first instant.
      if (!v.t.set) return "0001-01-01 00:00:00 +0000 UTC";
      int off = v.t.offsetMin == -1 ? 0 : v.t.offsetMin;  // -1 marks UTC, not a minute west
      // A peer's seconds may lie anywhere in 64 bits, far beyond any year the calendar takes.
      int64_t local = 0;
      struct tm g = {};
      // The wall clock is sec - kUnixToInternal + off * 60 seconds, read back as UTC by gmtime_r.
      // Either step overflowing int64 gives the out-of-range text.
      if (__builtin_sub_overflow(v.t.sec, WireTime::kUnixToInternal, &local) ||
          __builtin_add_overflow(local, int64_t(off) * 60, &local)) {
        return "time out of range (" + std::to_string(v.t.sec) + " s)";
      }
      time_t tt = static_cast<time_t>(local);
      if (!::gmtime_r(&tt, &g)) return "time out of range (" + std::to_string(v.t.sec) + " s)";
      char buf[64];
      // The offset prints as hours and minutes: off = -90 gives "-0130", off = 90 gives "+0130".
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", g.tm_year + 1900, g.tm_mon + 1,
                    g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, off < 0 ? '-' : '+', std::abs(off) / 60,
                    std::abs(off) % 60);
      return buf;
    }
    case Kind::List:
    case Kind::Array:
    case Kind::Record: {
      bool rec = v.type->kind == Kind::Record;
      std::string s(1, rec ? '{' : '[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) s += ' ';
        s += TextForm(v.items[i]);
      }
      s += rec ? '}' : ']';
      return s;
    }
  }
  return "";
}

// Values below 0x80 take one byte. Larger ones take a byte holding minus their byte count, then
// the bytes big-endian: 300 = 0x012C gives 0xFE 0x01 0x2C.
void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  int n = 0;
  for (uint64_t x = v; x; x >>= 8) ++n;
  out.push_back(static_cast<char>(-n));
  putBE(out, v, n);
}

// Folds the sign into the low bit: 5 becomes 10, -1 becomes 1, -3 becomes 5. readInt reverses it.
void PutInt(std::string& out, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

// Called under mu_. A type gets its number before its components are visited, so a record that
// reaches itself through its fields stops at the ids_ check instead of looping.
void TypeNumbers::assign(const Type& t) {
  if (predefinedId(t) != 0 || ids_.count(&t)) return;
  ids_[&t] = next_++;
  if (t.kind == Kind::Record) {
    for (const auto& f : t.fields) assign(*f.type);
  } else if (t.kind == Kind::List || t.kind == Kind::Array) {
    assign(*t.elem);
  }
}

// Predefined numbers come back without locking. Other types are keyed by address, so two equal but
// distinct Type objects get different numbers.
int64_t TypeNumbers::Number(const Type& t) {
  if (int64_t id = predefinedId(t)) return id;
  std::lock_guard<std::mutex> l(mu_);
  assign(t);
  return ids_[&t];
}

// One table for the whole process, built on first use.
TypeNumbers& ProcessTypeNumbers() {
  static TypeNumbers numbers;
  return numbers;
}

// Appends t's definition, then those of its components, each as its own length-prefixed message.
// The encoder marks t as sent before recursing, so a type is defined at most once per encoder even
// when it refers to itself. It returns false for a kind that cannot be defined.
bool Encoder::sendDefs(const Type& t, std::string& out) {
  if (predefinedId(t) != 0 || sent_.count(&t)) return true;
  sent_.insert(&t);
  std::string body;
  int64_t id = numbers_->Number(t);
  PutInt(body, -id);
  FieldWriter wt(body);
  switch (t.kind) {
    case Kind::Array: {
      // The field number picks the kind of definition: 0 array, 1 list, 2 record and 4 time,
      // matching readWireType's cases.
      FieldWriter a(wt.Field(0));
      putCommon(a.Field(0), t.name, id);
      PutInt(a.Field(1), numbers_->Number(*t.elem));
      PutInt(a.Field(2), t.len);
      a.End();
      break;
    }
    case Kind::List: {
      FieldWriter s(wt.Field(1));
      putCommon(s.Field(0), t.name, id);
      PutInt(s.Field(1), numbers_->Number(*t.elem));
      s.End();
      break;
    }
    case Kind::Record: {
      FieldWriter s(wt.Field(2));
      putCommon(s.Field(0), t.name, id);
      // A record with no fields leaves out field 1, and the decoder then keeps an empty field
      // list.
      if (!t.fields.empty()) {
        std::string& o = s.Field(1);
        PutUint(o, t.fields.size());
        for (const auto& f : t.fields) {
          FieldWriter fw(o);
          putString(fw.Field(0), f.name);
          PutInt(fw.Field(1), numbers_->Number(*f.type));
          fw.End();
        }
      }
      s.End();
      break;
    }
    case Kind::Time: {
      FieldWriter g(wt.Field(4));
      putCommon(g.Field(0), t.name, id);
      g.End();
      break;
    }
    default:
      return false;
  }
  wt.End();
  // Same framing as value messages, so ReadMessageLength splits both alike.
  PutUint(out, body.size());
  out += body;
  if (t.kind == Kind::Record) {
    for (const auto& f : t.fields)
      if (!sendDefs(*f.type, out)) return false;
  } else if (t.kind == Kind::List || t.kind == Kind::Array) {
    if (!sendDefs(*t.elem, out)) return false;
  }
  return true;
}

// Appends any missing definitions, then one value message holding the positive type number and the
// record's body. If the value fails, definitions already appended to out stay there and stay
// marked as sent.
bool Encoder::Encode(const Value& v, std::string& out, std::string* err) {
  if (!v.type || v.type->kind != Kind::Record) {
    *err = "only records are sent";
    return false;
  }
  if (!sendDefs(*v.type, out)) {
    *err = "type cannot be defined";
    return false;
  }
  std::string body;
  PutInt(body, numbers_->Number(*v.type));
  if (!encodeValue(v, body, err)) return false;
  PutUint(out, body.size());
  out += body;
  return true;
}

// ---- decoding ----

struct DecodeState {
  // Read cursor, moved forward by every read; it never passes end because every read checks the
  // bytes left.
  const uint8_t* p;
  const uint8_t* end;
  const Decoder& dec;
  const std::map<int64_t, Decoder::WireType>& defs;
  std::string err = {};
  // Running count of values built for this message, capped by maxNodes.
  size_t nodes = 0;
  // Local field positions of a received record type's fields, for each pair of received and
  // local record type met in this message: worked out once, not again for every record of a list.
  std::map<std::pair<const Decoder::WireType*, const Type*>, std::vector<int>> fieldMaps = {};

  // Entry i is the local field index for the received field i, or -1 when the local type has no
  // field of that name.
  const std::vector<int>& localFields(const Decoder::WireType& w, const Type& t) {
    auto [it, added] = fieldMaps.try_emplace({&w, &t});
    if (added) {
      it->second.reserve(w.fields.size());
      for (const auto& f : w.fields) it->second.push_back(t.FieldIndex(f.first));
    }
    return it->second;
  }

  // Only the first error is kept. Returning false lets it sit inside && chains, as Message does.
  bool fail(std::string e) {
    if (err.empty()) err = "decode: " + std::move(e);
    return false;
  }
  size_t remaining() const { return static_cast<size_t>(end - p); }

  bool readUint(uint64_t* v) {
    if (p >= end) return fail("unexpected end of message");
    uint8_t b = *p++;
    if (b < 0x80) {
      *v = b;
      return true;
    }
    // The first byte holds minus the byte count, so 0xFE means 2 bytes follow.
    int n = 256 - b;
    if (n > 8) return fail("integer of more than 8 bytes");
    if (remaining() < static_cast<size_t>(n)) return fail("unexpected end of message");
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = (x << 8) | *p++;
    *v = x;
    return true;
  }
  bool readInt(int64_t* v) {
    uint64_t u;
    if (!readUint(&u)) return false;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool readCount(uint64_t* n) {
    if (!readUint(n)) return false;
    // Every element or byte takes at least one byte: a larger count is a forgery.
    if (*n > remaining()) return fail("count larger than the message");
    return true;
  }
  // readCount has checked n against the bytes left, so the copy stays inside the message.
  bool readString(std::string* s) {
    uint64_t n;
    if (!readCount(&n)) return false;
    s->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return true;
  }
  // Reads (delta, value) pairs until 0, calling fn with each field number.
  template <class Fn>
  bool readFields(Fn fn) {
    // Numbers start at -1 and rise by each gap, so fn sees strictly rising field numbers starting
    // at 0 or above. Gaps or totals above 2^31 are refused.
    int64_t field = -1;
    for (;;) {
      uint64_t delta = 0;
      if (!readUint(&delta)) return false;
      if (delta == 0) return true;
      if (delta > (uint64_t(1) << 31)) return fail("field number out of range");
      field += static_cast<int64_t>(delta);
      if (field > (int64_t(1) << 31)) return fail("field number out of range");
      if (!fn(field)) return false;
    }
  }

  // The definition's own number comes from the message header, so the number inside is read and
  // dropped.
  bool readCommon(Decoder::WireType* w) {
    return readFields([&](int64_t f) {
      int64_t id;
      if (f == 0) return readString(&w->name);
      if (f == 1) return readInt(&id);
      return fail("bad field in common part");
    });
  }

  bool readWireType(Decoder::WireType* w) {
    int present = 0;
    bool ok = readFields([&](int64_t f) {
      if (++present > 1) return fail("type definition with more than one kind");
      switch (f) {
        case 0:
          w->kind = Decoder::WireType::Array;
          return readFields([&](int64_t g) {
            if (g == 0) return readCommon(w);
            if (g == 1) return readInt(&w->elem);
            if (g == 2) return readInt(&w->len);
            return fail("bad field in array definition");
          });
        case 1:
          w->kind = Decoder::WireType::Slice;
          return readFields([&](int64_t g) {
            if (g == 0) return readCommon(w);
            if (g == 1) return readInt(&w->elem);
            return fail("bad field in list definition");
          });
        case 2:
          w->kind = Decoder::WireType::Struct;
          return readFields([&](int64_t g) {
            if (g == 0) return readCommon(w);
            if (g != 1) return fail("bad field in record definition");
            uint64_t n;
            if (!readCount(&n)) return false;
            if (n > kMaxFieldsPerRecord) return fail("too many fields in record definition");
            for (uint64_t i = 0; i < n; ++i) {
              std::pair<std::string, int64_t> fd;
              bool fok = readFields([&](int64_t h) {
                if (h == 0) return readString(&fd.first);
                if (h == 1) return readInt(&fd.second);
                return fail("bad field in field definition");
              });
              if (!fok) return false;
              w->fields.push_back(std::move(fd));
            }
            return true;
          });
        case 3:
          w->kind = Decoder::WireType::Map;
          return readFields([&](int64_t g) {
            if (g == 0) return readCommon(w);
            if (g == 1) return readInt(&w->key);
            if (g == 2) return readInt(&w->elem);
            return fail("bad field in map definition");
          });
        // Any of these three becomes an opaque type; compatible accepts an opaque definition for a
        // local Time.
        case 4:
        case 5:
        case 6:
          w->kind = Decoder::WireType::Opaque;
          return readFields([&](int64_t g) {
            if (g == 0) return readCommon(w);
            return fail("bad field in opaque definition");
          });
        default:
          return fail("unknown kind of type definition");
      }
    });
    if (ok && present != 1) return fail("empty type definition");
    return ok;
  }

  // Definitions received by earlier messages of this Decoder; nullptr when the number was never
  // defined.
  const Decoder::WireType* def(int64_t id) {
    auto it = defs.find(id);
    return it == defs.end() ? nullptr : &it->second;
  }

  // Whether values of received type id can be stored in local type t.
  bool compatible(const Type& t, int64_t id, int depth) {
    // Scalars must carry exactly their predefined number (a local int8 takes any number 2; decode
    // checks its range). Time takes any opaque definition. Lists and arrays recurse into their
    // elements, and arrays must match in length. Records match fields by name and ignore the rest
    // on both sides, but fail when both have fields and none match. Depth bounds recursive types.
    if (depth > dec.limits().maxDepth) return fail("types nested too deeply");
    const Decoder::WireType* w = nullptr;
    switch (t.kind) {
      case Kind::Bool:
      case Kind::Int:
      case Kind::Uint:
      case Kind::String:
      case Kind::Bytes:
        if (id == predefinedId(t)) return true;
        break;
      case Kind::Time:
        if ((w = def(id)) && w->kind == Decoder::WireType::Opaque) return true;
        break;
      case Kind::List:
        if ((w = def(id)) && w->kind == Decoder::WireType::Slice) return compatible(*t.elem, w->elem, depth + 1);
        break;
      case Kind::Array:
        if ((w = def(id)) && w->kind == Decoder::WireType::Array && w->len == t.len)
          return compatible(*t.elem, w->elem, depth + 1);
        break;
      case Kind::Record: {
        if (!(w = def(id)) || w->kind != Decoder::WireType::Struct) break;
        int matched = 0;
        for (const auto& [name, fid] : w->fields) {
          int li = t.FieldIndex(name);
          if (li < 0) continue;
          ++matched;
          if (!compatible(*t.fields[static_cast<size_t>(li)].type, fid, depth + 1)) return false;
        }
        if (!t.fields.empty() && !w->fields.empty() && matched == 0)
          return fail("type " + w->name + " has no field in common with " + t.name);
        return true;
      }
    }
    // Reached for every kind whose check above did not return.
    return fail("type mismatch: received type " + std::to_string(id) + " for local " + t.name);
  }

  // Counts the values about to be built. Every value comes from Value::Zero, of the record
  // asked for or of a list element, so the count depends on the shape of what was sent and
  // not on which fields it left out: a one-byte empty record in a list costs all its fields.
  bool countNode(size_t k) {
    // Fails once the message would build more than maxNodes values.
    nodes += k;
    if (nodes > dec.limits().maxNodes) return fail("value too large");
    return true;
  }
  static size_t zeroNodes(const Type& t) {
    // Counts what Value::Zero builds: a record of two int fields is 3, an array of 4 such records
    // is 1 + 4 * 3 = 13, and a list is 1 because its elements are counted as they arrive.
    size_t k = 1;
    if (t.kind == Kind::Record) {
      for (const auto& f : t.fields) k += zeroNodes(*f.type);
    } else if (t.kind == Kind::Array) {
      k += static_cast<size_t>(t.len) * zeroNodes(*t.elem);
    }
    return k;
  }

  // Fills v, already shaped by Value::Zero, from a value of received type id that compatible has
  // accepted.
  bool decode(Value& v, int64_t id, int depth) {
    if (depth > dec.limits().maxDepth) return fail("value nested too deeply");
    const Type& t = *v.type;
    switch (t.kind) {
      case Kind::Bool: {
        uint64_t u;
        if (!readUint(&u)) return false;
        if (u > 1) return fail("bool out of range");
        v.b = u == 1;
        return true;
      }
      case Kind::Int: {
        int64_t x;
        if (!readInt(&x)) return false;
        // For int8 lim is 128, so -128 through 127 pass.
        if (t.bits < 64) {
          int64_t lim = int64_t(1) << (t.bits - 1);
          if (x < -lim || x >= lim) return fail("value out of range for " + t.name);
        }
        v.i = x;
        return true;
      }
      case Kind::Uint: {
        uint64_t x;
        if (!readUint(&x)) return false;
        // For uint8, 256 fails because 256 >> 8 is 1.
        if (t.bits < 64 && (x >> t.bits) != 0) return fail("value out of range for " + t.name);
        v.u = x;
        return true;
      }
      case Kind::String:
      case Kind::Bytes:
        return readString(&v.s);
      case Kind::Time: {
        std::string raw;
        if (!readString(&raw)) return false;
        if (raw.size() != kTimeLen || raw[0] != 1) return fail("bad time value");
        auto be = [&](size_t off, int n) {
          uint64_t x = 0;
          for (int i = 0; i < n; ++i) x = (x << 8) | static_cast<uint8_t>(raw[off + i]);
          return x;
        };
        v.t.set = true;
        v.t.sec = static_cast<int64_t>(be(1, 8));
        v.t.nsec = static_cast<int32_t>(be(9, 4));
        // Two bytes read as int16, so 0xFFFF becomes -1, the UTC marker.
        v.t.offsetMin = static_cast<int16_t>(be(13, 2));
        if (v.t.nsec < 0 || v.t.nsec > 999999999) return fail("bad time value");
        return true;
      }
      case Kind::List:
      case Kind::Array: {
        // compatible has already found a definition of the right kind for this number.
        const Decoder::WireType* w = def(id);
        uint64_t n;
        if (!readCount(&n)) return false;
        // Array elements already exist from Value::Zero and were counted with their parent, so
        // only list elements are counted here.
        if (t.kind == Kind::Array) {
          if (static_cast<int64_t>(n) != t.len) return fail("array length mismatch");
          for (auto& e : v.items)
            if (!decode(e, w->elem, depth + 1)) return false;
          return true;
        }
        const size_t elemNodes = zeroNodes(*t.elem);
        for (uint64_t i = 0; i < n; ++i) {
          if (!countNode(elemNodes)) return false;
          v.items.push_back(Value::Zero(*t.elem));
          if (!decode(v.items.back(), w->elem, depth + 1)) return false;
        }
        return true;
      }
      case Kind::Record: {
        // Received field f names the f-th field of the received definition. Fields the local type
        // lacks are skipped using their received type, and local fields not sent keep their zero.
        const Decoder::WireType* w = def(id);
        const std::vector<int>& local = localFields(*w, t);
        return readFields([&](int64_t f) {
          if (f >= static_cast<int64_t>(w->fields.size())) return fail("field number out of range");
          int li = local[static_cast<size_t>(f)];
          if (li < 0) return skip(w->fields[static_cast<size_t>(f)].second, depth + 1);
          return decode(v.items[static_cast<size_t>(li)], w->fields[static_cast<size_t>(f)].second, depth + 1);
        });
      }
    }
    return false;
  }

  // Reads past a value of received type id without storing it, using predefined numbers first and
  // then received definitions.
  bool skip(int64_t id, int depth) {
    if (depth > dec.limits().maxDepth) return fail("value nested too deeply");
    uint64_t u, n;
    switch (id) {
      case kIdBool:
      case kIdInt:
      case kIdUint:
      case kIdFloat:
        return readUint(&u);
      // The second of two unsigned integers, one per part.
      case kIdComplex:
        return readUint(&u) && readUint(&u);
      case kIdBytes:
      case kIdString: {
        if (!readCount(&n)) return false;
        // readCount bounded n by the bytes left, so p stays within end.
        p += n;
        return true;
      }
      case kIdInterface:
        return fail("values of open type are not supported");
      default:
        break;
    }
    const Decoder::WireType* w = def(id);
    if (!w) return fail("unknown type " + std::to_string(id));
    switch (w->kind) {
      case Decoder::WireType::Array:
      case Decoder::WireType::Slice:
        if (!readCount(&n)) return false;
        for (uint64_t i = 0; i < n; ++i)
          if (!skip(w->elem, depth + 1)) return false;
        return true;
      case Decoder::WireType::Map:
        if (!readCount(&n)) return false;
        for (uint64_t i = 0; i < n; ++i)
          if (!skip(w->key, depth + 1) || !skip(w->elem, depth + 1)) return false;
        return true;
      case Decoder::WireType::Opaque:
        if (!readCount(&n)) return false;
        p += n;
        return true;
      case Decoder::WireType::Struct:
        return readFields([&](int64_t f) {
          if (f >= static_cast<int64_t>(w->fields.size())) return fail("field number out of range");
          return skip(w->fields[static_cast<size_t>(f)].second, depth + 1);
        });
    }
    return false;
  }
};

// Decodes one message body without its length prefix. A definition is stored for later messages
// and yields Definition. A value yields Value: it is skipped when want is null, or else built into
// *out. Definitions must arrive before the values that use them.
Decoder::Result Decoder::Message(const uint8_t* p, size_t n, const Type* want, Value* out, std::string* err) {
  DecodeState st{p, p + n, *this, defs_};
  int64_t id;
  if (!st.readInt(&id)) {
    *err = st.err;
    return Result::Error;
  }
  if (id < 0) {
    // INT64_MIN is tested first because negating it overflows.
    if (id == INT64_MIN || -id < kFirstUserId) {
      *err = "decode: type number below 64";
      return Result::Error;
    }
    if (defs_.count(-id)) {
      *err = "decode: type " + std::to_string(-id) + " defined twice";
      return Result::Error;
    }
    // The byte limit uses the whole message size before parsing; the field-count limit is checked
    // once the definition is read.
    if (defs_.size() >= kMaxDefinitions || defBytes_ + n > limits_.maxDefinitionBytes) {
      *err = "decode: too many type definitions";
      return Result::Error;
    }
    WireType w;
    if (!st.readWireType(&w)) {
      *err = st.err;
      return Result::Error;
    }
    // A definition must fill its message exactly.
    if (st.p != st.end) {
      *err = "decode: extra bytes after a type definition";
      return Result::Error;
    }
    if (defFields_ + w.fields.size() > limits_.maxDefinedFields) {
      *err = "decode: too many type definitions";
      return Result::Error;
    }
    defBytes_ += n;
    defFields_ += w.fields.size();
    defs_.emplace(-id, std::move(w));
    return Result::Definition;
  }
  if (id == 0) {
    *err = "decode: type number 0";
    return Result::Error;
  }
  // With no wanted type the value is only stepped over, which still checks that its structure is
  // valid.
  if (!want) {
    const WireType* w = st.def(id);
    bool ok;
    if (w && w->kind == WireType::Struct) {
      ok = st.skip(id, 0);
    } else {
      // Values other than records are preceded by a single 0.
      uint64_t zero;
      ok = st.readUint(&zero) && (zero == 0 || st.fail("bad value prefix")) && st.skip(id, 0);
    }
    if (!ok) {
      *err = st.err;
      return Result::Error;
    }
    return Result::Value;
  }
  // The whole received type is checked before any value is built, so decode can rely on the
  // definitions it meets.
  if (want->kind != Kind::Record || !st.compatible(*want, id, 0)) {
    *err = st.err.empty() ? "decode: expected a record" : st.err;
    return Result::Error;
  }
  // Counts the top record and everything Value::Zero builds for it.
  if (!st.countNode(DecodeState::zeroNodes(*want))) {
    *err = st.err;
    return Result::Error;
  }
  *out = Value::Zero(*want);
  if (!st.decode(*out, id, 0)) {
    *err = st.err;
    return Result::Error;
  }
  return Result::Value;
}

// Returns the number of prefix bytes, 0 when more input is needed, or -1 for a prefix longer than
// 8 bytes or a length at or above 2^33 or over limit. 0xFE 0x01 0x2C gives *len = 300 and returns
// 3.
int ReadMessageLength(const uint8_t* p, size_t n, uint64_t limit, uint64_t* len) {
  if (n == 0) return 0;
  uint8_t b = p[0];
  if (b < 0x80) {
    *len = b;
  } else {
    int cnt = 256 - b;
    if (cnt > 8) return -1;
    // The prefix itself is cut short, so the caller should wait for more bytes.
    if (n < static_cast<size_t>(1 + cnt)) return 0;
    uint64_t x = 0;
    for (int i = 1; i <= cnt; ++i) x = (x << 8) | p[i];
    *len = x;
    if (x >= kMaxMessageEver) return -1;
  }
  if (*len > limit) return -1;
  return p[0] < 0x80 ? 1 : 1 + (256 - p[0]);
}

// Decodes every whole message in p with one fresh Decoder, so the buffer must carry its own
// definitions. Values go to *out and their count is returned. Only a bad length prefix returns -1;
// a failing message leaves its error in *err when *err is still empty, and decoding goes on.
int DecodeStream(const uint8_t* p, size_t n, const Type& want, std::vector<Value>* out, std::string* err) {
  Decoder dec;
  int values = 0;
  size_t off = 0;
  while (off < n) {
    uint64_t len = 0;
    int used = ReadMessageLength(p + off, n - off, dec.limits().maxMessage, &len);
    if (used < 0) {
      *err = "bad message length";
      return -1;
    }
    // A cut-off last message ends the loop without an error, and the values read so far are
    // returned.
    if (used == 0 || len > n - off - static_cast<size_t>(used)) break;  // truncated
    off += static_cast<size_t>(used);
    Value v;
    std::string e;
    auto r = dec.Message(p + off, static_cast<size_t>(len), &want, &v, &e);
    // The next message starts right after this one even when this one failed.
    off += static_cast<size_t>(len);
    if (r == Decoder::Result::Value) {
      out->push_back(std::move(v));
      ++values;
    } else if (r == Decoder::Result::Error && err->empty()) {
      *err = e;
    }
  }
  return values;
}

}  // namespace dplaneshell
