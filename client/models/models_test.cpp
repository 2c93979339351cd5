/*
 * Tests the record decoders and encoders against the agent's reply shapes: whole replies as the
 * agent formats them, table cases for each failure kind with its key path, integer range edges,
 * encoding order and round trip, the settings record's capitalised key, message-line splitting,
 * the string list, and the parser's nesting and value-count bounds. Failing cases go through
 * Expect and checkResult, which compare success first, then kind, path and a non-empty
 * description.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/client_records.h"
#include "models/json_decoder.h"

namespace {

using Kind = DecodingErrorKind;
using Path = std::vector<std::string>;

// The status object exactly as the agent writes it: tab indent, trailing newline, all keys.
const char* kStatusReply =
    "{\n\t\"serialNum\": \"C02XL0AAJGH5\",\n\t\"model\": \"MacBookPro16,1\",\n\t\"publicIp\": \"203.0.113.7\",\n"
    "\t\"utunIp\": \"10.9.0.2\",\n\t\"tenantId\": \"t-1\",\n\t\"nodeId\": \"42\",\n\t\"clusterName\": \"eu-1\",\n"
    "\t\"tlsIp\": \"198.51.100.1,198.51.100.2\",\n\t\"latitude\": \"52.52\",\n\t\"longitude\": \"13.40\",\n"
    "\t\"loginUserName\": \"alice@example.com\",\n\t\"loginEventTime\": \"Mon, 02 Jan 2006 15:04:05 UTC\",\n"
    "\t\"logoutEventTime\": \"\",\n\t\"loginState\": \"Login\",\n\t\"connectivityState\": \"Connected\",\n"
    "\t\"heartbeatState\": \"\",\n\t\"heartbeatok\": true,\n\t\"sesExpEpoc\": 1767225600,\n"
    "\t\"heartBeatIntvlSec\": 10\n}\n";

// For a success only ok is compared; kind and path have defaults so success rows can be written as
// {true}.
struct Expect {
  bool ok;
  Kind kind = Kind::dataCorrupted;
  Path path = {};
};

// ASSERT ends this check when success differs, so the error is read only for results that really
// failed; err is null exactly when the decode succeeded.
void checkResult(const char* name, bool ok, const DecodingError* err, const Expect& want) {
  SCOPED_TRACE(name);
  ASSERT_EQ(ok, want.ok) << (err ? err->description() : "decoded");
  if (!want.ok) {
    EXPECT_EQ(err->kind, want.kind) << err->description();
    EXPECT_EQ(err->codingPath, want.path) << err->description();
    EXPECT_FALSE(err->debugDescription.empty());
  }
}

template <typename R>
void check(const char* name, const R& r, const Expect& want) {
  // The error is passed only for a failed result, because error() on a success would make std::get
  // throw bad_variant_access.
  checkResult(name, r.ok(), r.ok() ? nullptr : &r.error(), want);
}

TEST(StatusModelTest, DecodesTheAgentsReply) {
  auto r = StatusModel::decode(kStatusReply);
  ASSERT_TRUE(r.ok()) << r.error().description();
  const StatusModel& s = r.value();
  EXPECT_EQ(s.serialNum, "C02XL0AAJGH5");
  // tlsIp stays one text with its comma inside; the record does not split it.
  EXPECT_EQ(s.tlsIp, "198.51.100.1,198.51.100.2");
  EXPECT_EQ(s.loginState, "Login");
  EXPECT_EQ(s.logoutEventTime, "");  // the empty text is a value, not an absent field
  EXPECT_EQ(s.heartbeatState, "");
  EXPECT_EQ(s.heartbeatok, true);
  // The three keys without a field are passed over: the same as a reply without them.
  auto without = StatusModel::decode(
      R"({"serialNum":"C02XL0AAJGH5","model":"MacBookPro16,1","publicIp":"203.0.113.7","utunIp":"10.9.0.2",
          "tenantId":"t-1","nodeId":"42","clusterName":"eu-1","tlsIp":"198.51.100.1,198.51.100.2",
          "latitude":"52.52","longitude":"13.40","loginUserName":"alice@example.com",
          "loginEventTime":"Mon, 02 Jan 2006 15:04:05 UTC","logoutEventTime":"","loginState":"Login",
          "heartbeatState":"","heartbeatok":true})");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without.value(), s);
}

TEST(StatusModelTest, Table) {
  struct Case {
    const char* name;
    const char* body;
    Expect want;
  };
  // Rows cover every failure kind: a value of the wrong JSON type is typeMismatch at its key, a
  // top-level null is valueNotFound with an empty path, and text that is not JSON (plain refusals,
  // an empty body, a cut object, trailing garbage) is dataCorrupted with an empty path.
  const Case cases[] = {
      {"empty object", "{}", {true}},
      {"null heartbeatok is absent", R"({"heartbeatok":null,"model":"M"})", {true}},
      {"text flag", R"({"heartbeatok":"true"})", {false, Kind::typeMismatch, {"heartbeatok"}}},
      {"numeric flag", R"({"heartbeatok":1})", {false, Kind::typeMismatch, {"heartbeatok"}}},
      {"number for text", R"({"nodeId":42})", {false, Kind::typeMismatch, {"nodeId"}}},
      {"top-level null", "null", {false, Kind::valueNotFound, {}}},
      {"top-level null with newline", "null\n", {false, Kind::valueNotFound, {}}},
      {"top-level array", "[]", {false, Kind::typeMismatch, {}}},
      {"top-level text", R"("Login")", {false, Kind::typeMismatch, {}}},
      {"plain-text refusal", "please logout before changing login url\n", {false, Kind::dataCorrupted, {}}},
      {"404 page", "404 page not found\n", {false, Kind::dataCorrupted, {}}},
      {"empty body", "", {false, Kind::dataCorrupted, {}}},
      {"truncated", R"({"model":"M")", {false, Kind::dataCorrupted, {}}},
      {"trailing garbage", R"({"model":"M"} x)", {false, Kind::dataCorrupted, {}}},
  };
  for (const Case& c : cases) check(c.name, StatusModel::decode(c.body), c.want);

  // A null value is dropped like an absent key while the other fields still decode.
  auto nulls = StatusModel::decode(R"({"heartbeatok":null,"model":"M"})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls.value().heartbeatok.has_value());
  EXPECT_EQ(nulls.value().model, "M");
  // Keys are matched exactly: a different case is not recognised.
  auto cased = StatusModel::decode(R"({"LoginState":"Login"})");
  ASSERT_TRUE(cased.ok());
  EXPECT_FALSE(cased.value().loginState.has_value());
  // An empty object yields a default-constructed record with every field absent.
  EXPECT_EQ(StatusModel::decode("{}").value(), StatusModel{});
}

TEST(TunnelModelTest, DecodesTheAgentsReply) {
  // Two elements; the first transmitedbytes is the largest uint64 as text, which a string field
  // keeps at any size.
  const char* body =
      "[\n\t{\n\t\t\"id\": 0,\n\t\t\"tunnelinst\": 3,\n\t\t\"tunneldst\": \"198.51.100.9:4789\",\n"
      "\t\t\"encr\": true,\n\t\t\"tunnelstate\": \"Green\",\n\t\t\"transmitedbytes\": \"18446744073709551615\",\n"
      "\t\t\"transmitedpackets\": \"12\",\n\t\t\"receivedbytes\": \"0\",\n\t\t\"receivedpackets\": \"0\",\n"
      "\t\t\"tunnelname\": \"edge-fra\"\n\t},\n\t{\n\t\t\"id\": 1,\n\t\t\"tunnelinst\": 7,\n"
      "\t\t\"tunneldst\": \"198.51.100.10:4789\",\n\t\t\"encr\": false,\n\t\t\"tunnelstate\": \"Orange\",\n"
      "\t\t\"transmitedbytes\": \"1\",\n\t\t\"transmitedpackets\": \"1\",\n\t\t\"receivedbytes\": \"1\",\n"
      "\t\t\"receivedpackets\": \"1\",\n\t\t\"tunnelname\": \"\"\n\t}\n]\n";
  auto r = TunnelModel::decodeList(body);
  ASSERT_TRUE(r.ok()) << r.error().description();
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].tunnelinst, 3);
  EXPECT_EQ(r.value()[0].transmitedbytes, "18446744073709551615");
  EXPECT_EQ(r.value()[0].encr, true);
  EXPECT_EQ(r.value()[1].id, 1);
  EXPECT_EQ(r.value()[1].tunnelstate, "Orange");
}

TEST(TunnelModelTest, Table) {
  struct Case {
    const char* name;
    const char* body;
    Expect want;
  };
  // Integer fields take whole floats and the full int64 range; a fraction, a value just past int64
  // max, one past uint64 or a huge float is dataCorrupted rather than typeMismatch. Element
  // failures put "Index n" before the key.
  const Case cases[] = {
      {"no tunnel: null", "null\n", {false, Kind::valueNotFound, {}}},
      {"empty array", "[]", {true}},
      {"object instead of list", "{}", {false, Kind::typeMismatch, {}}},
      {"whole float id", R"([{"id":2.0}])", {true}},
      {"fraction id", R"([{"id":2.5}])", {false, Kind::dataCorrupted, {"Index 0", "id"}}},
      {"text id", R"([{"id":"2"}])", {false, Kind::typeMismatch, {"Index 0", "id"}}},
      {"int64 max", R"([{"tunnelinst":9223372036854775807}])", {true}},
      {"int64 min", R"([{"tunnelinst":-9223372036854775808}])", {true}},
      {"above int64",
       R"([{"tunnelinst":9223372036854775808}])",
       {false, Kind::dataCorrupted, {"Index 0", "tunnelinst"}}},
      {"above uint64",
       R"([{"tunnelinst":18446744073709551616}])",
       {false, Kind::dataCorrupted, {"Index 0", "tunnelinst"}}},
      {"huge float", R"([{"id":1e300}])", {false, Kind::dataCorrupted, {"Index 0", "id"}}},
      {"counter as number", R"([{"transmitedbytes":12}])", {false, Kind::typeMismatch, {"Index 0", "transmitedbytes"}}},
      {"second element null", R"([{"id":0},null])", {false, Kind::valueNotFound, {"Index 1"}}},
      {"second element text", R"([{"id":0},"x"])", {false, Kind::typeMismatch, {"Index 1"}}},
      {"bad field in second", R"([{"id":0},{"encr":"yes"}])", {false, Kind::typeMismatch, {"Index 1", "encr"}}},
      {"not JSON", "Messages Cleared", {false, Kind::dataCorrupted, {}}},
  };
  for (const Case& c : cases) check(c.name, TunnelModel::decodeList(c.body), c.want);

  // The whole float 2.0 comes out as the integer 2 through the exact float conversion.
  EXPECT_EQ(TunnelModel::decodeList(R"([{"id":2.0}])").value()[0].id, 2);
  // The lowest int64 is read as a signed integer and survives unchanged.
  EXPECT_EQ(TunnelModel::decodeList(R"([{"tunnelinst":-9223372036854775808}])").value()[0].tunnelinst, INT64_MIN);
  EXPECT_TRUE(TunnelModel::decodeList("[]").value().empty());
}

TEST(OverlayRoutesModelTest, DecodesAndFails) {
  auto r = OverlayRoutesModel::decodeList(
      "[\n\t{\n\t\t\"id\": \"0\",\n\t\t\"cidr\": \"10.1.0.0/16\",\n\t\t\"remoteTunnelEndPoint\": \"198.51.100.9\",\n"
      "\t\t\"tunnelid\": \"3\",\n\t\t\"tunnelDescription\": \"edge-fra\"\n\t}\n]\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].cidr, "10.1.0.0/16");
  EXPECT_EQ(r.value()[0].tunnelid, "3");

  check("null", OverlayRoutesModel::decodeList("null\n"), {false, Kind::valueNotFound, {}});
  check("second null", OverlayRoutesModel::decodeList(R"([{"id":"0"},null])"),
        {false, Kind::valueNotFound, {"Index 1"}});
  // Route fields are all text, so a numeric id fails here where a tunnel's numeric id decodes.
  check("numeric id", OverlayRoutesModel::decodeList(R"([{"id":0}])"), {false, Kind::typeMismatch, {"Index 0", "id"}});
}

TEST(VersionAndPreferencesModelTest, Decode) {
  auto v = VersionModel::decode(
      "{\n\t\"version\": \"1.2.0\",\n\t\"copyright\": \"(c) Corvane\",\n\t\"casaddress\": "
      "\"https://ccp.example\"\n}\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().version, "1.2.0");
  EXPECT_EQ(v.value().copyright, "(c) Corvane");
  EXPECT_EQ(v.value().casaddress, "https://ccp.example");
  // Without casaddress the field is left absent and the decode still succeeds.
  auto noCas = VersionModel::decode(R"({"version":"1.2.0","copyright":"c"})");
  ASSERT_TRUE(noCas.ok());
  EXPECT_FALSE(noCas.value().casaddress.has_value());

  auto p = PreferencesModel::decode(
      "{\n\t\"logLevel\": 4,\n\t\"loginBaseUrl\": \"https://ccp.example/ceasvc/auth/login\",\n"
      "\t\"loginUrlList\": \"https://ccp.example/ceasvc/auth/login,\",\n\t\"logoutUrl\": "
      "\"http://localhost:9091/logout\"\n}\n");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().logLevel, 4);
  // The record keeps the raw comma-joined text, trailing comma included.
  EXPECT_EQ(p.value().loginUrlList, "https://ccp.example/ceasvc/auth/login,");
  check("text log level", PreferencesModel::decode(R"({"logLevel":"4"})"), {false, Kind::typeMismatch, {"logLevel"}});
  check("refusal", PreferencesModel::decode("invalid log level\n"), {false, Kind::dataCorrupted, {}});
  // An empty body is not JSON, so it is dataCorrupted with an empty path.
  check("DELETE's empty body", PreferencesModel::decode(""), {false, Kind::dataCorrupted, {}});
}

TEST(ModelEncodingTest, WritesPresentFieldsInDeclaredOrder) {
  PreferencesModel p;
  p.logoutUrl = "http://localhost:9091/logout";
  p.logLevel = 3;
  // Only present fields are written, in declared order, with no spaces.
  EXPECT_EQ(p.encode(), R"({"logoutUrl":"http://localhost:9091/logout","logLevel":3})");
  EXPECT_EQ(StatusModel{}.encode(), "{}");
  StatusModel bad;
  bad.model = std::string("\xff\xfe");  // not UTF-8: replaced, never thrown on
  EXPECT_NO_THROW(bad.description());
  // Round trip.
  auto s = StatusModel::decode(kStatusReply).value();
  // Encoding a decoded reply and decoding it again yields an equal record; the three passed-over
  // keys were never stored.
  EXPECT_EQ(StatusModel::decode(s.encode()).value(), s);
}

TEST(SettingsModelTest, Table) {
  struct Case {
    const char* name;
    const char* body;
    Expect want;
    OptString cCPUrl;
    OptString logLevel;
  };
  // The level key matches only as LogLevel, so logLevel is ignored rather than failing, and the
  // level must be text: a number fails at LogLevel.
  const Case cases[] = {
      {"both keys",
       R"({"cCPUrl":"https://portal","LogLevel":"Error/Info/Debug"})",
       {true},
       "https://portal",
       "Error/Info/Debug"},
      {"empty object", "{}", {true}, std::nullopt, std::nullopt},
      {"small l is not the key", R"({"logLevel":"a/b"})", {true}, std::nullopt, std::nullopt},
      {"null values", R"({"cCPUrl":null,"LogLevel":null})", {true}, std::nullopt, std::nullopt},
      {"number level", R"({"LogLevel":3})", {false, Kind::typeMismatch, {"LogLevel"}}, {}, {}},
      {"not JSON", "cCPUrl=x", {false, Kind::dataCorrupted, {}}, {}, {}},
      {"null", "null", {false, Kind::valueNotFound, {}}, {}, {}},
  };
  // Fields are compared only for rows that decoded; failing rows carry empty expectations.
  for (const Case& c : cases) {
    auto r = SettingsModel::decode(c.body);
    check(c.name, r, c.want);
    if (r.ok()) {
      EXPECT_EQ(r.value().cCPUrl, c.cCPUrl) << c.name;
      EXPECT_EQ(r.value().logLevel, c.logLevel) << c.name;
    }
  }
  SettingsModel s;
  s.logLevel = "a/b";
  // Encoding writes the capitalised key and leaves out the absent cCPUrl.
  EXPECT_EQ(s.encode(), R"({"LogLevel":"a/b"})");
}

TEST(MessageModelTest, SplitsAtTheFirstBar) {
  struct Case {
    const char* line;
    const char* timeStamp;
    const char* message;
  };
  // Only the first bar splits, so later bars stay in the message, and a trailing bar leaves an
  // empty message.
  const Case cases[] = {
      {"Dec 12 15:04:05|Saved preferences (url=https://ccp.example)", "Dec 12 15:04:05",
       "Saved preferences (url=https://ccp.example)"},
      {"Jan  2 01:02:03|a|b", "Jan  2 01:02:03", "a|b"},
      {"Jan  2 01:02:03|", "Jan  2 01:02:03", ""},
      {"no bar at all", "", "no bar at all"},
  };
  for (const Case& c : cases) {
    const MessageModel m = MessageModel::fromLine(c.line);
    EXPECT_EQ(m.timeStamp, c.timeStamp) << c.line;
    EXPECT_EQ(m.message, c.message) << c.line;
  }
}

TEST(StringListTest, MessagesReply) {
  // Entries keep their time|text form; the list decoder does not split them.
  auto r = decodeStringList("[\n\t\"Dec 12 15:04:05|one\",\n\t\"Dec 12 15:04:06|two\"\n]\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<std::string>{"Dec 12 15:04:05|one", "Dec 12 15:04:06|two"}));
  // A top-level null is valueNotFound, never an empty vector.
  check("empty list is null", decodeStringList("null\n"), {false, Kind::valueNotFound, {}});
  check("number element", decodeStringList("[1]"), {false, Kind::typeMismatch, {"Index 0"}});
}

// A reply of tiny values would take many times its size as a tree: beyond the bounds it is
// refused as corrupted data without being built; up to them it decodes as usual.
TEST(StringListTest, NestingAndValueCountAreBounded) {
  // nested(n) opens and then closes n arrays, e.g. nested(2) is "[[]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // texts(n) is an array of n empty strings, e.g. texts(2) is "["",""]".
  const auto texts = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",\"\"" : "\"\"";
    return s + "]";
  };
  const std::size_t depth = decoding::kMaxDepth;
  // The 16th array opens inside container depth 15 and counts as 16, within the bound, so the
  // parse succeeds and the failure is the string list finding an array at Index 0; a 17th array
  // counts 17 and the bound throws.
  check("nested to the bound", decodeStringList(nested(depth)), {false, Kind::typeMismatch, {"Index 0"}});
  check("one level more", decodeStringList(nested(depth + 1)), {false, Kind::dataCorrupted, {}});
  // 8u << 20 is 8,388,608 levels; the bound throws at the 17th, long before the text ends or a
  // deep tree is built.
  check("a reply's size of levels", decodeStringList(nested(8u << 20)), {false, Kind::dataCorrupted, {}});
  // The object takes one level, so the 16th array inside loginState counts 17 and the bound fires
  // before any field type is checked.
  check("deep inside a record",
        StatusModel::decode("{\"loginState\": " + nested(depth) + "}"), {false, Kind::dataCorrupted, {}});
  // The list itself is one of the values.
  const auto full = decodeStringList(texts(decoding::kMaxValues - 1));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().size(), decoding::kMaxValues - 1);
  // With the list itself counted, kMaxValues - 1 strings reach exactly kMaxValues and pass;
  // kMaxValues strings make one value too many.
  check("one value more", decodeStringList(texts(decoding::kMaxValues)), {false, Kind::dataCorrupted, {}});
}

}  // namespace
