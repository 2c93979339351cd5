/*
 * Unit tests for the wire encoding in wire.h, driven through Encoder, Decoder, DecodeStream and
 * the command records of records.h. Byte-exact golden messages pin the integer forms and a first
 * Ping exchange, and round trips check that decoding matches fields by name, checks field numbers
 * and widths, and carries lists, arrays and times. Each test builds its own TypeNumbers, so type
 * numbers start at 65 regardless of test order. Messages are assembled by hand with PutUint and
 * PutInt, prefixed by their byte count, where a test needs input the Encoder never writes.
 */
#include "dplaneshell/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dplaneshell/records.h"

namespace dplaneshell {
namespace {

// Writes each byte as two uppercase hex digits, with single spaces between bytes, so results
// compare directly with the golden strings; for example, bytes 0xFF 0x80 become "FF 80".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h += ' ';
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The inverse of Hex: spaces are skipped wherever they fall, so golden strings joined with or
// without a space between them parse the same.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The cases sit on each side of the one-byte boundary and include the widest value. The signed
// table shows both signs sharing the short form: 63 and -64 take one byte, while 64 and -65 take
// two.
TEST(WireIntegers, UnsignedAndSignedForms) {
  struct {
    uint64_t v;
    const char* hex;
  } uns[] = {{0, "00"}, {127, "7F"}, {128, "FF 80"}, {256, "FE 01 00"}, {60000, "FE EA 60"},
             {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : uns) {
    std::string out;
    PutUint(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
  struct {
    int64_t v;
    const char* hex;
  } sig[] = {{0, "00"}, {1, "02"}, {-1, "01"}, {2, "04"}, {-2, "03"}, {63, "7E"},
             {64, "FF 80"}, {-64, "7F"}, {65, "FF 82"}, {-65, "FF 81"}};
  for (const auto& c : sig) {
    std::string out;
    PutInt(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }

  // And back: each form as the value of a one-field record.
  auto decodeBack = [](const Type& field, const char* hex) {
    // A one-field record, so that a hand-built message body can carry exactly one integer form as
    // the value of V.
    Type rec{Kind::Record, "Probe"};
    rec.fields = {{"V", &field}};
    TypeNumbers nums;
    Encoder enc(&nums);
    std::string s, err;
    // Encoding a zero value first puts the definitions on the stream and fixes the record's number
    // in nums; the zero record itself becomes the first of the two decoded values.
    enc.Encode(Value::Zero(rec), s, &err);
    std::string body;
    PutInt(body, nums.Number(rec));
    // After the type number, delta 1 selects field V, the bytes under test are its value, and the
    // final 0 closes the record.
    body += '\x01' + Bytes(hex) + '\0';
    // Like every message, the body is preceded by its byte count.
    PutUint(s, body.size());
    s += body;
    std::vector<Value> vals;
    DecodeStream(reinterpret_cast<const uint8_t*>(s.data()), s.size(), rec, &vals, &err);
    EXPECT_EQ(vals.size(), 2u) << hex << " " << err;
    return vals.size() == 2 ? vals[1]["V"] : Value::Zero(field);
  };
  for (const auto& c : uns) EXPECT_EQ(decodeBack(kUint64Type, c.hex).u, c.v) << c.hex;
  for (const auto& c : sig) EXPECT_EQ(decodeBack(kInt64Type, c.hex).i, c.v) << c.hex;
}

// The command is looked up by name and dereferenced unchecked, so the command table must contain
// it.
const Command& Ping() { return *FindCommand("PingHandler.PingExecute"); }

// Error is set only when non-empty; an unset Error stays zero, and zero fields are left out of the
// encoded header.
Value Header(const Type& t, const std::string& method, uint64_t seq, const std::string& error = "") {
  Value h = Value::Zero(t);
  h.Set("ServiceMethod", method).Set("Seq", seq);
  if (!error.empty()) h.Set("Error", error);
  return h;
}

// The first calls on a fresh connection, as a client and the agent each number their types
// from 65: every message byte for byte, and each stream decodes back.
TEST(WireGolden, PingCallAndReplies) {
  // Each constant is one whole message, starting with its byte count. Both encoders number their
  // types from 65, so the agent's reply types take the same numbers on its stream as the client's
  // request types take on the client's stream.
  const std::string kReqDef =
      "2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 "
      "01 0C 00 01 03 53 65 71 01 06 00 00 00";
  const std::string kReqHdr = "1C FF 82 01 17 50 69 6E 67 48 61 6E 64 6C 65 72 2E 50 69 6E 67 45 78 65 63 75 74 65 00";
  const std::string kPingReqDef =
      "22 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 01 01 01 04 4E 61 6D 65 01 0C 00 00 00";
  const std::string kPingReq = "06 FF 84 01 01 78 00";
  const std::string kRespDef =
      "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 "
      "01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00";
  // With Seq 0 and no error, the response header carries only the method, so its bytes equal the
  // request header's.
  const std::string kRespHdr = kReqHdr;
  const std::string kPingRespDef =
      "2D FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02 01 07 4D 65 73 73 61 67 65 01 0C "
      "00 01 02 4F 6B 01 02 00 00 00";
  const std::string kPingResp = "17 FF 84 01 10 43 45 41 20 61 63 6B 6E 6F 77 6C 65 64 67 65 64 01 01 00";
  const std::string kName = "50 69 6E 67 48 61 6E 64 6C 65 72 2E 50 69 6E 67 45 78 65 63 75 74 65";
  const std::string kErrText = "41 20 6E 61 6D 65 20 6D 75 73 74 20 62 65 20 73 70 65 63 69 66 69 65 64";
  // The second call differs only by Seq 1; the Ping request with an empty Name has no fields to
  // send.
  const std::string kReqHdr2 = "1E FF 82 01 17 " + kName + " 01 01 00";
  const std::string kPingReq2 = "03 FF 84 00";
  const std::string kErrHdr = "38 FF 82 01 17 " + kName + " 01 01 01 18 " + kErrText + " 00";
  // The definition of the empty record that is sent as the reply body after an error.
  const std::string kEmptyDef = "0A FF 85 03 01 02 FF 86 00 00 00";
  const std::string kEmpty = "03 FF 86 00";

  std::string err;
  // Client side.
  TypeNumbers clientNums;
  Encoder client(&clientNums);
  std::string out;
  // The first value on a fresh stream is preceded by its type's definition.
  ASSERT_TRUE(client.Encode(Header(kRequestType, Ping().name, 0), out, &err)) << err;
  EXPECT_EQ(Hex(out), kReqDef + " " + kReqHdr);
  out.clear();
  Value req = Value::Zero(*Ping().request);
  req.Set("Name", "x");
  // Only the Ping request's definition is new here; the header type was already sent on this
  // stream.
  ASSERT_TRUE(client.Encode(req, out, &err)) << err;
  EXPECT_EQ(Hex(out), kPingReqDef + " " + kPingReq);
  out.clear();
  // Both types are already recorded as sent, so these two messages carry no definitions.
  ASSERT_TRUE(client.Encode(Header(kRequestType, Ping().name, 1), out, &err));
  ASSERT_TRUE(client.Encode(Value::Zero(*Ping().request), out, &err));
  EXPECT_EQ(Hex(out), kReqHdr2 + " " + kPingReq2);

  // Agent side.
  TypeNumbers agentNums;
  Encoder agent(&agentNums);
  out.clear();
  ASSERT_TRUE(agent.Encode(Header(kResponseType, Ping().name, 0), out, &err));
  Value rep = Value::Zero(*Ping().reply);
  rep.Set("Message", "CEA acknowledged").Set("Ok", true);
  ASSERT_TRUE(agent.Encode(rep, out, &err));
  EXPECT_EQ(Hex(out), kRespDef + " " + kRespHdr + " " + kPingRespDef + " " + kPingResp);
  out.clear();
  ASSERT_TRUE(agent.Encode(Header(kResponseType, Ping().name, 1, "A name must be specified"), out, &err));
  // The error reply's body is the empty record, whose definition goes out just before it.
  ASSERT_TRUE(agent.Encode(Value::Zero(kEmptyType), out, &err));
  EXPECT_EQ(Hex(out), kErrHdr + " " + kEmptyDef + " " + kEmpty);

  // Both streams decode back into the records they came from.
  std::vector<Value> vals;
  std::string clientStream = Bytes(kReqDef + kReqHdr + kPingReqDef + kPingReq + kReqHdr2 + kPingReq2);
  Decoder fromClient;
  struct Step {
    const Type* want;
  };
  std::vector<const Type*> clientWants = {&kRequestType, Ping().request, &kRequestType, Ping().request};
  std::vector<Value> got;
  size_t off = 0;
  // For each expected value, messages are fed until one decodes as a value; definition messages
  // return Definition and the loop continues.
  for (const Type* want : clientWants) {
    for (;;) {
      uint64_t len;
      // The stream in memory is complete, so the byte count must always be read, never reported as
      // needing more input.
      int used = ReadMessageLength(reinterpret_cast<const uint8_t*>(clientStream.data()) + off,
                                   clientStream.size() - off, 1 << 20, &len);
      ASSERT_GT(used, 0);
      off += used;
      Value v;
      // Message takes only the body: off has already moved past the count.
      auto r = fromClient.Message(reinterpret_cast<const uint8_t*>(clientStream.data()) + off, len, want, &v, &err);
      off += len;
      ASSERT_NE(r, Decoder::Result::Error) << err;
      if (r == Decoder::Result::Value) {
        got.push_back(v);
        break;
      }
    }
  }
  // Every byte was consumed, so the golden messages frame exactly.
  EXPECT_EQ(off, clientStream.size());
  EXPECT_EQ(got[0].Str("ServiceMethod"), Ping().name);
  EXPECT_EQ(got[0].Uint("Seq"), 0u);
  EXPECT_EQ(got[1].Str("Name"), "x");
  EXPECT_EQ(got[2].Uint("Seq"), 1u);
  EXPECT_EQ(got[3].Str("Name"), "");

  std::string agentStream = Bytes(kRespDef + kRespHdr + kPingRespDef + kPingResp + kErrHdr + kEmptyDef + kEmpty);
  got.clear();
  Decoder fromAgent;
  off = 0;
  for (const Type* want : {&kResponseType, Ping().reply, &kResponseType, &kEmptyType}) {
    for (;;) {
      uint64_t len;
      int used = ReadMessageLength(reinterpret_cast<const uint8_t*>(agentStream.data()) + off,
                                   agentStream.size() - off, 1 << 20, &len);
      ASSERT_GT(used, 0);
      off += used;
      Value v;
      auto r = fromAgent.Message(reinterpret_cast<const uint8_t*>(agentStream.data()) + off, len, want, &v, &err);
      off += len;
      ASSERT_NE(r, Decoder::Result::Error) << err;
      if (r == Decoder::Result::Value) {
        got.push_back(v);
        break;
      }
    }
  }
  EXPECT_EQ(got[1].Str("Message"), "CEA acknowledged");
  EXPECT_TRUE(got[1].Bool("Ok"));
  EXPECT_EQ(got[2].Str("Error"), "A name must be specified");
  EXPECT_EQ(got[2].Uint("Seq"), 1u);
}

// Decodes one record of want from a stream that holds exactly one value.
bool DecodeOne(const std::string& stream, const Type& want, Value* v, std::string* err) {
  std::vector<Value> vals;
  int n = DecodeStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), want, &vals, err);
  if (n != 1) return false;
  *v = vals[0];
  return true;
}

// A one-off record type as another program would define it.
Type Rec(std::string name, std::vector<FieldDef> fields) {
  Type t{Kind::Record, std::move(name)};
  t.fields = std::move(fields);
  return t;
}

TEST(WireDecode, FieldsAreMatchedByName) {
  const Command& tunnels = *FindCommand("ShowCovxlanTunnelHandler.CovxlanTunnelList");
  // The sender's record has an extra bool field and its fields in another order.
  Type extra = Rec("ShowCovxlanTunnelRequest", {{"Verbose", &kBoolType}, {"TunnelId", &kInt16Type}});
  TypeNumbers nums;
  Encoder enc(&nums);
  Value v = Value::Zero(extra);
  v.Set("Verbose", true).Set("TunnelId", -7);
  std::string s, err;
  ASSERT_TRUE(enc.Encode(v, s, &err));
  Value got;
  ASSERT_TRUE(DecodeOne(s, *tunnels.request, &got, &err)) << err;
  EXPECT_EQ(got.Int("TunnelId"), -7);

  // The same field declared as a string fails, whether or not its value is sent.
  for (const char* value : {"7", ""}) {
    Type wrong = Rec("ShowCovxlanTunnelRequest", {{"TunnelId", &kStringType}});
    // A new encoder keeps its own sent-set, so the conflicting definition goes out on this stream.
    Encoder e2(&nums);
    Value w = Value::Zero(wrong);
    // With "", the field is zero and left out of the value message, yet decoding still fails: the
    // mismatch is found from the definition, not only from a value.
    w.Set("TunnelId", value);
    s.clear();
    ASSERT_TRUE(e2.Encode(w, s, &err));
    // Cleared so that the check reads only this decode's message.
    err.clear();
    EXPECT_FALSE(DecodeOne(s, *tunnels.request, &got, &err));
    EXPECT_NE(err.find("type mismatch"), std::string::npos) << err;
  }
}

// One received record type stands for two local types in one message (the sender's two
// lists share their element type, the local lists do not): each list's records land by name
// in their own local type, however many there are.
TEST(WireDecode, OneReceivedTypeMatchesTwoLocalTypesByName) {
  // The sent Item has fields Z, Y, X; the local left Item keeps X and Y, and the right keeps Y and
  // Z. Each local type drops one field and orders the others differently.
  const Type item = Rec("Item", {{"Z", &kStringType}, {"Y", &kInt64Type}, {"X", &kInt64Type}});
  const Type items{Kind::List, "[]Item", 64, &item};
  const Type sent = Rec("Pair", {{"Left", &items}, {"Right", &items}});
  const Type left = Rec("Item", {{"X", &kInt64Type}, {"Y", &kInt64Type}});
  const Type right = Rec("Item", {{"Y", &kInt64Type}, {"Z", &kStringType}});
  const Type leftList{Kind::List, "[]Item", 64, &left};
  const Type rightList{Kind::List, "[]Item", 64, &right};
  // The local Pair also reverses the order of its fields relative to the sender.
  const Type local = Rec("Pair", {{"Right", &rightList}, {"Left", &leftList}});
  constexpr int kItems = 2000;
  Value v = Value::Zero(sent);
  for (int k = 0; k < kItems; ++k) {
    Value e = Value::Zero(item);
    e.Set("X", k).Set("Y", -k).Set("Z", "z" + std::to_string(k));
    v["Left"].items.push_back(e);
    v["Right"].items.push_back(e);
  }
  TypeNumbers nums;
  Encoder enc(&nums);
  std::string s, err;
  ASSERT_TRUE(enc.Encode(v, s, &err)) << err;
  Value got;
  ASSERT_TRUE(DecodeOne(s, local, &got, &err)) << err;
  ASSERT_EQ(got["Left"].items.size(), size_t{kItems});
  ASSERT_EQ(got["Right"].items.size(), size_t{kItems});
  // Left items have no Z and right items have no X; each element must land by name in its own
  // local type.
  for (int k = 0; k < kItems; ++k) {
    const Value& l = got["Left"].items[static_cast<size_t>(k)];
    const Value& r = got["Right"].items[static_cast<size_t>(k)];
    ASSERT_EQ(l.Int("X"), k);
    ASSERT_EQ(l.Int("Y"), -k);
    ASSERT_EQ(r.Int("Y"), -k);
    ASSERT_EQ(r.Str("Z"), "z" + std::to_string(k));
  }
}

// Field numbers index the received definition's fields: a value naming one past the last
// field is refused, whether the record is being decoded or skipped as an unknown field.
TEST(WireDecode, RefusesFieldNumbersPastTheDefinition) {
  const Type inner = Rec("Inner", {{"B", &kInt64Type}});
  const Type outer = Rec("Outer", {{"A", &kInt64Type}, {"X", &inner}});
  // X is unknown here, so whatever the sender writes for it is skipped rather than decoded.
  const Type local = Rec("Outer", {{"A", &kInt64Type}});  // X is unknown here: its values are skipped
  auto u = [](uint64_t v) {
    std::string s;
    PutUint(s, v);
    return s;
  };
  auto i = [](int64_t v) {
    std::string s;
    PutInt(s, v);
    return s;
  };
  // Field deltas count from -1. In the good case, 1 selects A (=5); 1 then moves to X, whose
  // record sets B (=3) and closes. In the second case, 3 reaches index 2, past Outer's two fields.
  // In the third, 2 reaches X, then 2 inside Inner reaches index 1, past its only field B. In the
  // last, 40 is far past.
  struct {
    const char* what;
    std::string fields;  // (delta, value) pairs after the type number, with the closing 0
    bool ok;
  } cases[] = {
      {"every field, the last one skipped", u(1) + i(5) + u(1) + u(1) + i(3) + u(0) + u(0), true},
      {"one past the last field", u(3) + i(5) + u(0), false},
      {"one past the last field of a skipped record", u(2) + u(2) + i(7) + u(0) + u(0), false},
      {"far past the last field", u(1) + i(5) + u(40) + i(5) + u(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TypeNumbers nums;
    Encoder enc(&nums);
    std::string s, err;
    // The definitions are followed by a zero value, so a good case yields 2 values and a refused
    // one yields only that leading value.
    ASSERT_TRUE(enc.Encode(Value::Zero(outer), s, &err));  // the definitions, then a zero value
    std::string body = i(nums.Number(outer)) + c.fields;
    s += u(body.size()) + body;
    std::vector<Value> vals;
    int n = DecodeStream(reinterpret_cast<const uint8_t*>(s.data()), s.size(), local, &vals, &err);
    if (c.ok) {
      ASSERT_EQ(n, 2) << err;
      EXPECT_EQ(vals[1].Int("A"), 5);
    } else {
      // The stream reports 1, with the refused record not counted.
      EXPECT_EQ(n, 1);
      EXPECT_NE(err.find("field number out of range"), std::string::npos) << err;
    }
  }
}

// The cases sit on the signed 32-bit bounds: the local Pgi field is expected to accept INT32_MIN
// and INT32_MAX and refuse one beyond either end.
TEST(WireDecode, RejectsValuesTooWideForTheLocalField) {
  Type wide = Rec("Probe", {{"Pgi", &kInt64Type}});
  struct {
    int64_t v;
    bool ok;
  } cases[] = {{INT32_MAX, true}, {INT32_MIN, true}, {int64_t(INT32_MAX) + 1, false}, {int64_t(INT32_MIN) - 1, false}};
  for (const auto& c : cases) {
    TypeNumbers nums;
    Encoder enc(&nums);
    Value v = Value::Zero(wide);
    v.Set("Pgi", c.v);
    std::string s, err;
    ASSERT_TRUE(enc.Encode(v, s, &err));
    Value got;
    EXPECT_EQ(DecodeOne(s, kCidrListType, &got, &err), c.ok) << c.v << " " << err;
    if (c.ok) {
      EXPECT_EQ(got.Int("Pgi"), c.v);
    }
  }
}

TEST(WireEncode, ListsCarryZeroElementsAndRecordsRoundTrip) {
  const Command& counters = *FindCommand("ShowCountersHandler.CounterList");
  Value r = Value::Zero(*counters.reply);
  // Zero elements still occupy their slots, so the list count stays 3 even though two elements
  // send no fields.
  r["CntrInfo"].items.assign(3, Value::Zero(kDplaneCounterType));
  r["CntrInfo"].items[2].Set("CntrName", "x").Set("CntrValue", uint64_t(300));
  r.Set("Ok", true);
  TypeNumbers nums;
  Encoder enc(&nums);
  std::string s, err;
  ASSERT_TRUE(enc.Encode(r, s, &err));
  // The value message: count 3, two empty records (00 each), then {01 01 'x' 01 FE 01 2C 00}, Ok.
  EXPECT_NE(Hex(s).find("01 03 00 00 01 01 78 01 FE 01 2C 00 01 01 00"), std::string::npos) << Hex(s);
  Value got;
  ASSERT_TRUE(DecodeOne(s, *counters.reply, &got, &err)) << err;
  // A zero string prints as nothing, which gives "{ 0}" for each zero counter.
  EXPECT_EQ(TextForm(got), "{[{ 0} { 0} {x 300}] true}");

  // A tunnel with keys and times goes through whole.
  const Command& tunnels = *FindCommand("ShowCovxlanTunnelHandler.CovxlanTunnelList");
  Value t = Value::Zero(*tunnels.reply);
  Value tun = Value::Zero(kCovxlanTunType);
  // 4000000000 is above INT32_MAX, so SeqNum must keep its full unsigned 32-bit value through the
  // round trip.
  tun.Set("TunnelInst", 3).Set("TunnelDst", "192.0.2.1").Set("SeqNum", uint32_t(4000000000u));
  // Key is an array, and Zero already fills it with its len elements, so index 1 exists without
  // any push.
  tun["Key"].items[1].Set("KeyId", 9).Set("EncrKey", "k");
  WireTime::FromSystem(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), &tun["KaRxTime"].t);
  t["TunnelData"].items.push_back(tun);
  t.Set("NumTunnels", 1);
  s.clear();
  // The same encoder is reused, so only types not yet carried by this stream get definitions.
  ASSERT_TRUE(enc.Encode(t, s, &err));
  ASSERT_TRUE(DecodeOne(s, *tunnels.reply, &got, &err)) << err;
  const Value& g = got["TunnelData"].items.at(0);
  EXPECT_EQ(g.Uint("SeqNum"), 4000000000u);
  EXPECT_EQ(g["Key"].items[1].Int("KeyId"), 9);
  EXPECT_EQ(g["Key"].items[1].Str("EncrKey"), "k");
  // KaTxTime was never set, so it is left out of the record and comes back with set false.
  EXPECT_FALSE(g["KaTxTime"].t.set);
  EXPECT_EQ(g["KaRxTime"].t.ToSystem(), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

TEST(WireEncode, TimeAtTheUnixEpochInUtc) {
  // TZ is forced to UTC so that FromSystem writes offset 0 and the encoded bytes are fixed; the
  // caller's TZ is restored at the end.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  WireTime t;
  // The Unix epoch becomes sec = kUnixToInternal (62135596800), the seconds from year 1 to 1970.
  ASSERT_TRUE(WireTime::FromSystem(std::chrono::system_clock::time_point{}, &t));
  Value v = Value::Zero(kUnderlayEntryType);
  v["ProgrammedTime"].t = t;
  TypeNumbers nums;
  Encoder enc(&nums);
  std::string s, err;
  ASSERT_TRUE(enc.Encode(v, s, &err));
  EXPECT_NE(Hex(s).find("03 0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00 00"), std::string::npos) << Hex(s);
  Value got;
  ASSERT_TRUE(DecodeOne(s, kUnderlayEntryType, &got, &err)) << err;
  const WireTime& back = got["ProgrammedTime"].t;
  EXPECT_TRUE(back.set);
  EXPECT_EQ(back.ToSystem(), std::chrono::system_clock::time_point{});
  EXPECT_EQ(back.offsetMin, 0);
  // A peer's time marked UTC (-1) shows the same clock as offset 0.
  Value utc = got;
  utc["ProgrammedTime"].t.offsetMin = -1;
  EXPECT_EQ(TextForm(utc), TextForm(got));
  EXPECT_EQ(TextForm(got), "{  1970-01-01 00:00:00 +0000}");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A peer's time may carry any 64-bit seconds: the text form and the clock value stay defined,
// naming the value or taking the clock's end, rather than wrapping around.
TEST(WireTimeText, SecondsFarOutOfRange) {
  using Tp = std::chrono::system_clock::time_point;
  // k is the Unix epoch in wire seconds, so each case's sec is offset from it.
  constexpr int64_t k = WireTime::kUnixToInternal;
  struct {
    int64_t sec;
    int16_t offsetMin;
    const char* text;  // a prefix of the text form
    Tp clock;
  } cases[] = {
      {k, 0, "{  1970-01-01 00:00:00 +0000}", Tp{}},
      {k + 3600, -1, "{  1970-01-01 01:00:00 +0000}", Tp(std::chrono::hours(1))},
      {INT64_MAX, 0, "{  time out of range (9223372036854775807 s)}", Tp::max()},
      {INT64_MAX - 60, 32767, "{  time out of range (", Tp::max()},
      {INT64_MIN, 0, "{  time out of range (-9223372036854775808 s)}", Tp::min()},
      {INT64_MIN + k, -32768, "{  time out of range (", Tp::min()},
      {k + (int64_t(1) << 60), 0, "{  time out of range (", Tp::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    Value v = Value::Zero(kUnderlayEntryType);
    // set is forced directly, because FromSystem cannot produce these seconds.
    v["ProgrammedTime"].t.set = true;
    v["ProgrammedTime"].t.sec = c.sec;
    v["ProgrammedTime"].t.offsetMin = c.offsetMin;
    // rfind with position 0 tests that the text form starts with c.text.
    EXPECT_EQ(TextForm(v).rfind(c.text, 0), 0u) << TextForm(v);
    EXPECT_EQ(v["ProgrammedTime"].t.ToSystem(), c.clock);
  }
}

}  // namespace
}  // namespace dplaneshell
