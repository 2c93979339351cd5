// Decoding of the three schemas from hand-made JSON and binary fixtures, and the text form
// with key material masked.
#include "dplanemgmt/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dplanemgmt {
namespace {

using google::protobuf::Message;

// One JSON decoding row: a factory for a fresh message of the row's type, the input, whether
// DecodeJson must succeed, and checks that run only on success.
struct JsonCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* json;
  bool ok;
  std::function<void(const Message&)> check;  // run when ok
};

// Used as a row's factory, so each row decodes into its own empty message.
template <typename M>
std::unique_ptr<Message> Make() {
  return std::make_unique<M>();
}
// Views the decoded message as M; the static_cast is correct only when the row's factory made an
// M.
template <typename M>
const M& As(const Message& m) {
  return static_cast<const M&>(m);
}

TEST(SchemaJson, DecodingTable) {
  const JsonCase cases[] = {
      {"oper by name, undeclared member skipped", Make<Tunnel>, R"({"oper":"DEL","tunnelId":7,"color":"red"})", true,
       [](const Message& m) {
         // The enum matches by its exact name, and the undeclared color member is dropped rather
         // than refused.
         EXPECT_EQ(As<Tunnel>(m).oper(), Tunnel::DEL);
         EXPECT_EQ(As<Tunnel>(m).tunnelid(), 7);
       }},
      {"lower-case enum name is not the name", Make<Tunnel>, R"({"oper":"add"})", false, nullptr},
      {"enum name the schema does not declare", Make<Key>, R"({"algorithm":"IPSEC_CRYPTO_ALG_AES_XTS"})", false,
       nullptr},
      {"enum by number, also undeclared numbers", Make<Key>, R"({"algorithm":12,"dir":1})", true,
       [](const Message& m) {
         // A number the enum does not declare is kept as that number; 1 for dir reads as EGRESS.
         EXPECT_EQ(As<Key>(m).algorithm(), 12);
         EXPECT_EQ(As<Key>(m).dir(), Key::EGRESS);
       }},
      {"integers as decimal strings", Make<Tunnel>, R"({"tunnelId":"42","remotePort":"70000"})", true,
       [](const Message& m) {
         EXPECT_EQ(As<Tunnel>(m).tunnelid(), 42);
         // 70000 decodes into remotePort from decimal text.
         EXPECT_EQ(As<Tunnel>(m).remoteport(), 70000u);
       }},
      {"field named tunnel keeps its JSON name", Make<Tunnel>, R"({"tunnel":"VXLAN","tunnelId":1})", true,
       [](const Message& m) { EXPECT_EQ(As<Tunnel>(m).tunnel_(), Tunnel::VXLAN); }},
      {"absent fields read as zero values", Make<Tunnel>, R"({})", true,
       [](const Message& m) {
         // Absent fields take zero values, so oper reads ADD.
         EXPECT_EQ(As<Tunnel>(m).oper(), Tunnel::ADD);
         EXPECT_EQ(As<Tunnel>(m).remoteport(), 0u);
       }},
      {"null member reads as zero", Make<Tunnel>, R"({"tunnelId":null,"remotevtep":null})", true,
       [](const Message& m) { EXPECT_EQ(As<Tunnel>(m).tunnelid(), 0); }},
      {"wrong type: text for an integer", Make<Tunnel>, R"({"tunnelId":"seven"})", false, nullptr},
      {"wrong type: text for a bool", Make<Tunnel>, R"({"encrypt":"yes"})", false, nullptr},
      {"wrong type: object for a string", Make<Tunnel>, R"({"remotevtep":{"a":1}})", false, nullptr},
      {"wrong type: number for a list", Make<Key>, R"({"tunnelIdList":3})", false, nullptr},
      {"not an object", Make<Tunnel>, R"([{"tunnelId":1}])", false, nullptr},
      {"malformed", Make<Tunnel>, R"({"tunnelId":1)", false, nullptr},
      {"key list and secrets", Make<Key>, R"({"tunnelIdList":[3,5],"encrKey":"00ff","hashKey":"aa","keyid":9})", true,
       [](const Message& m) {
         // Key material decodes unchanged; masking happens only in MessageText and MaskSecrets.
         ASSERT_EQ(As<Key>(m).tunnelidlist_size(), 2);
         EXPECT_EQ(As<Key>(m).tunnelidlist(1), 5);
         EXPECT_EQ(As<Key>(m).encrkey(), "00ff");
         EXPECT_EQ(As<Key>(m).keyid(), 9);
       }},
      {"dpd_id under its field name", Make<OverlayRoute>, R"({"dpd_id":3})", true,
       [](const Message& m) { EXPECT_EQ(As<OverlayRoute>(m).dpd_id(), 3); }},
      {"dpdId under its JSON name", Make<OverlayRoute>, R"({"dpdId":3})", true,
       [](const Message& m) { EXPECT_EQ(As<OverlayRoute>(m).dpd_id(), 3); }},
      {"undeclared members inside route sets", Make<OverlayRoute>,
       R"({"routes":[{"address":"10.1.0.0/16","tunnelId":7,"nextHop":{"x":[1]}},{"oper":"ROUTEDEL"}]})", true,
       [](const Message& m) {
         const auto& o = As<OverlayRoute>(m);
         ASSERT_EQ(o.routes_size(), 2);
         EXPECT_EQ(o.routes(0).address(), "10.1.0.0/16");
         // The first route gives no oper or family, so it reads the zero values ROUTEADD and IPv4.
         // Its undeclared nextHop was dropped before decoding.
         EXPECT_EQ(o.routes(0).oper(), OverlayRoute::ROUTEADD);
         EXPECT_EQ(o.routes(0).v4orv6(), OverlayRoute::IPv4);
         EXPECT_EQ(o.routes(1).oper(), OverlayRoute::ROUTEDEL);
       }},
      {"upper-case address family fails the whole message", Make<OverlayRoute>,
       R"({"routes":[{"address":"10.0.0.0/8"},{"v4Orv6":"IPV6"}]})", false, nullptr},
      {"global config: empty setting", Make<CdpdGlobalConfig>, R"({"encrSetting":{}})", true,
       [](const Message& m) {
         // An empty object still marks the sub-message as present, with its knob at the zero value
         // ENABLE_ENCRYPTION.
         EXPECT_TRUE(As<CdpdGlobalConfig>(m).has_encrsetting());
         EXPECT_EQ(As<CdpdGlobalConfig>(m).encrsetting().encrknob(), EnableEncryption::ENABLE_ENCRYPTION);
       }},
      {"global config: no setting", Make<CdpdGlobalConfig>, R"({"contextId":1})", true,
       [](const Message& m) { EXPECT_FALSE(As<CdpdGlobalConfig>(m).has_encrsetting()); }},
      {"global config: setting with an undeclared member", Make<CdpdGlobalConfig>,
       R"({"encrSetting":{"encrKnob":"DISABLE_ENCRYPTION","why":"test"}})", true,
       [](const Message& m) {
         // The undeclared why member inside the nested object is dropped, and the declared knob
         // still decodes.
         EXPECT_EQ(As<CdpdGlobalConfig>(m).encrsetting().encrknob(), EnableEncryption::DISABLE_ENCRYPTION);
       }},
  };
  // err is printed with the row name, so a failing row shows the decoder's message.
  for (const auto& c : cases) {
    auto m = c.make();
    std::string err = DecodeJson(c.json, *m);
    EXPECT_EQ(err.empty(), c.ok) << c.name << ": " << err;
    // Checks run only when the row expects success and got it, so a wrong outcome is not followed
    // by reads of a cleared message.
    if (c.ok && err.empty() && c.check) c.check(*m);
  }
}

// One binary row. bytes is built with the s suffix, so its length comes from the literal and not
// from a terminating zero.
struct BinCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::string bytes;
  bool ok;
  std::function<void(const Message&)> check;
};

TEST(SchemaBinary, DecodingTable) {
  using namespace std::string_literals;
  const BinCase cases[] = {
      {"packed tunnel list", Make<Key>, "\x72\x02\x03\x05"s, true,
       [](const Message& m) {
         // This packed row and the unpacked row below must yield the same list.
         ASSERT_EQ(As<Key>(m).tunnelidlist_size(), 2);
         EXPECT_EQ(As<Key>(m).tunnelidlist(0), 3);
         EXPECT_EQ(As<Key>(m).tunnelidlist(1), 5);
       }},
      {"unpacked tunnel list", Make<Key>, "\x70\x03\x70\x05"s, true,
       [](const Message& m) {
         ASSERT_EQ(As<Key>(m).tunnelidlist_size(), 2);
         EXPECT_EQ(As<Key>(m).tunnelidlist(1), 5);
       }},
      {"tunnel without port, with an undeclared field 20", Make<Tunnel>, "\x30\x07\xa0\x01\x01"s, true,
       [](const Message& m) {
         EXPECT_EQ(As<Tunnel>(m).tunnelid(), 7);
         EXPECT_EQ(As<Tunnel>(m).remoteport(), 0u);
         // Unlike JSON decoding, a field the schema does not declare is kept among the unknown
         // fields.
         EXPECT_FALSE(As<Tunnel>(m).GetReflection()->GetUnknownFields(m).empty());
       }},
      {"device with the unassigned number 7", Make<Pgi>, "\x42\x07\x0a\x01\x61\x38\x01\x20\x20"s, true,
       [](const Message& m) {
         // The unassigned number inside the nested device is skipped while the declared fields
         // around it decode, and oper reads ADD.
         ASSERT_EQ(As<Pgi>(m).devicelist_size(), 1);
         EXPECT_EQ(As<Pgi>(m).devicelist(0).ip(), "a");
         EXPECT_EQ(As<Pgi>(m).devicelist(0).prefixlen(), 32);
         EXPECT_EQ(As<Pgi>(m).devicelist(0).oper(), Pgi::ADD);
       }},
      {"route set with an undeclared field 10", Make<OverlayRoute>, "\x4a\x07\x22\x03\x61\x2f\x38\x50\x01"s, true,
       [](const Message& m) {
         ASSERT_EQ(As<OverlayRoute>(m).routes_size(), 1);
         EXPECT_EQ(As<OverlayRoute>(m).routes(0).address(), "a/8");
       }},
      {"contract numbers belong to their nested messages", Make<Contract>,
       "\xe2\x01\x09\xd2\x01\x06\x48\x06\x08\x01\x58\x01"s, true,
       [](const Message& m) {
         // Numbers are resolved against the message they appear in, so one that a rule set does
         // not declare stays unknown there.
         ASSERT_EQ(As<Contract>(m).contractruleslist_size(), 1);
         ASSERT_EQ(As<Contract>(m).contractruleslist(0).rulesets_size(), 1);
         const auto& rs = As<Contract>(m).contractruleslist(0).rulesets(0);
         EXPECT_EQ(rs.proto(), 6);
         EXPECT_TRUE(rs.ispermit());
         EXPECT_FALSE(rs.GetReflection()->GetUnknownFields(rs).empty()) << "11 is undeclared in a rule set";
       }},
      {"truncated string", Make<Tunnel>, "\x2a\x05\x31\x30"s, false, nullptr},
      {"bad wire type", Make<Tunnel>, "\x0f"s, false, nullptr},
      {"empty input is an empty message", Make<OverlayRoute>, ""s, true,
       [](const Message& m) { EXPECT_EQ(As<OverlayRoute>(m).routes_size(), 0); }},
  };
  // Same loop as the JSON table, with DecodeBinary.
  for (const auto& c : cases) {
    auto m = c.make();
    std::string err = DecodeBinary(c.bytes, *m);
    EXPECT_EQ(err.empty(), c.ok) << c.name << ": " << err;
    if (c.ok && err.empty() && c.check) c.check(*m);
  }
}

TEST(SchemaText, MasksKeysAndShowsUndeclaredEnumNumbers) {
  Key k;
  // Decoding through JSON gives a Key whose secrets and undeclared algorithm number can then be
  // looked for in the text form.
  ASSERT_EQ(DecodeJson(R"({"encrKey":"2b7e1516","hashKey":"01020304","algorithm":12,"tunnelIdList":[4]})", k), "");
  std::string t = MessageText(k);
  EXPECT_EQ(t.find("2b7e1516"), std::string::npos) << t;
  EXPECT_EQ(t.find("01020304"), std::string::npos) << t;
  // The secret field still appears, with kMasked as its value.
  EXPECT_NE(t.find("encrKey: \"<masked>\""), std::string::npos) << t;
  // An undeclared enum number prints as the bare number.
  EXPECT_NE(t.find("algorithm: 12"), std::string::npos) << t;
  // Single-line mode leaves no newline anywhere.
  EXPECT_EQ(t.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(k.encrkey(), "2b7e1516") << "the message itself keeps its key";

  OverlayRoute o;
  ASSERT_EQ(DecodeJson(R"({"routes":[{"oper":2}]})", o), "");
  EXPECT_NE(MessageText(o).find("oper: 2"), std::string::npos);
  // EnumName gives the declared name, or the number as text.
  EXPECT_EQ(EnumName(OverlayRoute::operType_descriptor(), 1), "ROUTEDEL");
  EXPECT_EQ(EnumName(OverlayRoute::operType_descriptor(), 2), "2");

  // MaskSecrets reaches keys inside lists and nested objects, while an empty key stays empty.
  auto masked = MaskSecrets(nlohmann::ordered_json::parse(
      R"([{"KEY":{"encrKey":"aa","hashKey":"bb","x":{"encrKey":"cc"}}},{"KEY":{"encrKey":""}}])"));
  std::string dump = masked.dump();
  for (const char* secret : {"\"aa\"", "\"bb\"", "\"cc\""}) EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("encrKey":"")"), std::string::npos) << "an empty key shows as empty";
}

}  // namespace
}  // namespace dplanemgmt
