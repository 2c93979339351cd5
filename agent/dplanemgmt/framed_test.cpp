// Framed "/policy" and "/encr" requests: the frame checks and the dispatch by type and route.
#include "dplanemgmt/framed.h"

#include <gtest/gtest.h>

#include "dplane/policy.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/mgmt_testutil.h"
#include "dplanemgmt/schema.h"

namespace dplanemgmt {
namespace {

std::string Frame(uint32_t type, const std::string& payload, uint32_t len) {
  std::string b(8, '\0');
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<char>(type >> (24 - 8 * i));
    b[4 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return b + payload;
}
std::string Frame(uint32_t type, const google::protobuf::Message& m) {
  std::string p = m.SerializeAsString();
  return Frame(type, p, static_cast<uint32_t>(p.size()));
}

TEST(FrameParse, Table) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    uint32_t type;
    std::string payload;
  } cases[] = {
      {"empty body", "", false, 0, ""},
      {"seven bytes", std::string(7, '\0'), false, 0, ""},
      {"header only, length 0", Frame(8, "", 0), true, 8, ""},
      {"length past the end", Frame(4, "abc", 4), false, 0, ""},
      {"length far past the end", Frame(4, "abc", 0xFFFFFFFF), false, 0, ""},
      {"bytes after the payload ignored", Frame(5, "abcdef", 3), true, 5, "abc"},
      {"big-endian type", Frame(0x01020304, "x", 1), true, 0x01020304, "x"},
      {"over the size limit", Frame(8, std::string(kMaxFramedBody, 'x'), 1), false, 0, ""},
  };
  for (const auto& c : cases) {
    protoTLV j = getCorvaneProtoTLV();
    j.msgtype = 77;
    std::string err = ParseFrame(c.body, j);
    EXPECT_EQ(err.empty(), c.ok) << c.name << ": " << err;
    if (c.ok) {
      EXPECT_EQ(j.msgtype, c.type) << c.name;
      EXPECT_EQ(std::string(j.protobuf), c.payload) << c.name;
    } else {
      EXPECT_EQ(j.msgtype, 77u) << c.name << ": a refused frame leaves the record alone";
    }
  }
}

class FramedTest : public testing::MgmtTest {
 protected:
  static int Send(void (*h)(common::ResponseWriter&, common::Request&), std::string body, std::string* out = nullptr) {
    common::Request r;
    r.method = "POST";
    r.body = std::move(body);
    common::ResponseWriter w;
    h(w, r);
    if (out) *out = w.body();
    return w.status();
  }
};

TEST_F(FramedTest, EncrAndPolicyApplyTheirTypesOnly) {
  Tunnel t;
  t.set_tunnelid(5);
  t.set_remotevtep("10.0.0.5");
  Key k;
  k.add_tunnelidlist(5);
  k.set_dir(Key::EGRESS);
  k.set_keyid(2);
  k.set_version(1);
  k.set_algorithm(Key::IPSEC_CRYPTO_ALG_AES_CBC_128);
  k.set_hashalgorithm(Key::IPSEC_INTEG_ALG_SHA1_96);
  k.set_encrkey("2b7e151628aed2a6abf7158809cf4f3c");
  k.set_hashkey("0102030405060708090a0b0c0d0e0f1011121314");
  OverlayRoute o;
  auto* r = o.add_routes();
  r->set_address("10.1.0.0/16");
  r->set_tunnelid(5);

  std::string body;
  // A known type on the other route is ignored.
  EXPECT_EQ(Send(PolicyHandler, Frame(4, t), &body), 200);
  EXPECT_EQ(Send(TunnelHandler, Frame(8, o)), 200);
  EXPECT_EQ(dplane::remTeps.Size(), 0u);
  EXPECT_TRUE(dplane::FetchOverlayRoutes().empty());

  // Framed requests apply also while a logout runs, and add no tunnel message.
  util::LogoutInProgress = true;
  EXPECT_EQ(Send(TunnelHandler, Frame(4, t), &body), 200);
  EXPECT_EQ(body, "");
  EXPECT_EQ(Count(mgmtTunnelProgram), 1u);
  EXPECT_EQ(Send(TunnelHandler, Frame(5, k)), 200);
  EXPECT_EQ(Count(mgmtEncrKeyAdd), 1u);
  EXPECT_EQ(Count(mgmtEncrKeyAddDataplaneFail), 0u);
  EXPECT_EQ(Send(PolicyHandler, Frame(8, o)), 200);
  EXPECT_EQ(dplane::FetchOverlayRoutes(), (std::vector<std::string>{"10.1.0.0/16:5"}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"cCP inserted Decryption Keys for TunnelId(s)  5"}));

  // A payload that does not decode applies nothing; an empty overlay message applies nothing.
  EXPECT_EQ(Send(PolicyHandler, Frame(8, "\x4a\x09", 2)), 200);
  EXPECT_EQ(Send(PolicyHandler, Frame(8, "", 0)), 200);
  EXPECT_EQ(Count(mgmtOverlayRouteAdd), 1u);

  // A body without a frame is refused.
  EXPECT_EQ(Send(TunnelHandler, "", &body), 400);
  EXPECT_EQ(Send(PolicyHandler, Frame(4, "ab", 9)), 400);
}

TEST_F(FramedTest, PolicyGroups) {
  Pgi p;
  auto* d = p.add_devicelist();
  d->set_ip("10.0.0.5");
  d->set_prefixlen(32);
  d->set_pgival(20);
  auto* d0 = p.add_devicelist();
  d0->set_ip("10.9.0.0");
  d0->set_pgival(3);
  EXPECT_EQ(Send(PolicyHandler, Frame(0, p)), 200);
  EXPECT_EQ(dplane::pgiTree.Size(), 2u) << "prefix length 0 is passed on unchecked";

  Pgi del;
  auto* dd = del.add_devicelist();
  dd->set_ip("10.0.0.5");
  dd->set_prefixlen(32);
  dd->set_oper(Pgi::DEL);
  auto* dd0 = del.add_devicelist();
  dd0->set_ip("10.9.0.0");
  dd0->set_oper(Pgi::DEL);
  EXPECT_EQ(Send(PolicyHandler, Frame(0, del)), 200);
  EXPECT_EQ(dplane::pgiTree.Size(), 0u);

  // Policies and contracts are decoded and logged only.
  Policy pol;
  pol.add_entitylist()->set_entityname("x");
  EXPECT_EQ(Send(PolicyHandler, Frame(1, pol)), 200);
  EXPECT_EQ(Send(PolicyHandler, Frame(2, "\xff", 1)), 200);
}

}  // namespace
}  // namespace dplanemgmt
