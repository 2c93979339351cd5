// Framed "/policy" and "/encr" requests: the frame checks and the dispatch by type and route.
#include "dplanemgmt/framed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "dplane/policy.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/mgmt_testutil.h"
#include "dplanemgmt/schema.h"
#include "util/log.h"

namespace dplanemgmt {
namespace {

// Writes type and length big-endian, with a shift of 24 for the first byte, so 0x01020304 gives
// bytes 01 02 03 04. The length is taken as given, so a case can declare more or fewer bytes than
// the payload holds.
std::string Frame(uint32_t type, const std::string& payload, uint32_t len) {
  std::string b(8, '\0');
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<char>(type >> (24 - 8 * i));
    b[4 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return b + payload;
}
// Frames a message with its true serialized length.
std::string Frame(uint32_t type, const google::protobuf::Message& m) {
  std::string p = m.SerializeAsString();
  return Frame(type, p, static_cast<uint32_t>(p.size()));
}

// The size-limit case carries kMaxFramedBody payload bytes plus the 8-byte header. Its body is
// therefore 8 bytes over the limit, even though it declares a length of 1.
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
    // Preset so that the else branch can tell whether a refused frame wrote to the record.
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
  // Runs one handler on a POST of the given body and returns the status the writer records,
  // copying the written body out when asked.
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
  // Tunnel 5 is programmed here; the key and the overlay route below both name it.
  EXPECT_EQ(Count(mgmtTunnelProgram), 1u);
  EXPECT_EQ(Send(TunnelHandler, Frame(5, k)), 200);
  EXPECT_EQ(Count(mgmtEncrKeyAdd), 1u);
  EXPECT_EQ(Count(mgmtEncrKeyAddDataplaneFail), 0u);
  EXPECT_EQ(Send(PolicyHandler, Frame(8, o)), 200);
  EXPECT_EQ(dplane::FetchOverlayRoutes(), (std::vector<std::string>{"10.1.0.0/16:5"}));
  // Only the key adds a user message, because the tunnel went straight to processTunnelMsg, which
  // adds none. An egress key takes the Decryption text. The two spaces come from the prefix's
  // trailing space and the space before each id.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"cCP inserted Decryption Keys for TunnelId(s)  5"}));

  // A payload that does not decode applies nothing; an empty overlay message applies nothing.
  EXPECT_EQ(Send(PolicyHandler, Frame(8, "\x4a\x09", 2)), 200);
  EXPECT_EQ(Send(PolicyHandler, Frame(8, "", 0)), 200);
  // Still the one add from the earlier overlay frame: neither of the last two frames added a
  // route.
  EXPECT_EQ(Count(mgmtOverlayRouteAdd), 1u);

  // A body without a frame is refused.
  EXPECT_EQ(Send(TunnelHandler, "", &body), 400);
  // Declares 9 payload bytes where only 2 follow.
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
  // DEL removes, as every non-zero operation does.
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
  // A contract payload that does not decode still gets status 200, as every undecodable payload
  // does.
  EXPECT_EQ(Send(PolicyHandler, Frame(2, "\xff", 1)), 200);
}

// A sender can repeat a faulty request, or pack one message with faulty entries, at will: of
// each kind of fault the log gets a few lines, while the counters count every one.
TEST_F(FramedTest, RepeatedFaultsLogAFewLinesOfEachKind) {
  // Each fault kind is repeated 300 times, far above the few lines a limiter admits.
  constexpr int kRepeats = 300;
  Pgi badPgi, unseenPgi;
  OverlayRoute badCidrs, badOpers;
  for (int i = 0; i < kRepeats; ++i) {
    badPgi.add_devicelist()->set_ip("not-an-address-" + std::to_string(i));
    auto* u = unseenPgi.add_devicelist();
    u->set_ip("10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    u->set_prefixlen(32);
    u->set_oper(Pgi::DEL);
    // Prefix lengths run from 40 to 339. Each has at most three digits, so IsCidr reaches the
    // range check and refuses it there.
    badCidrs.add_routes()->set_address("10.1.0.0/" + std::to_string(40 + i));
    auto* o = badOpers.add_routes();
    o->set_address("10.2.0.0/16");
    // An operation value that the handler counts as invalid, as the check at the end expects.
    o->set_oper(static_cast<OverlayRoute::operType>(2));
  }
  struct Case {
    const char* line;  // what each line of the kind says
    void (*handler)(common::ResponseWriter&, common::Request&);
    std::string body;
    int requests;
  } cases[] = {
      {"Invalid configuration frame", TunnelHandler, "", kRepeats},
      {"Unmarshalling error", PolicyHandler, Frame(8, "\x4a\x09", 2), kRepeats},
      {"Unmarshalling error", TunnelHandler, Frame(4, "\xff", 1), kRepeats},
      {"CIDR parsing failed", PolicyHandler, Frame(0, badPgi), 1},
      {"Unseen CIDR", PolicyHandler, Frame(0, unseenPgi), 1},
      {"Ignoring illegal CIDR", PolicyHandler, Frame(8, badCidrs), 1},
      {"Ignoring invalid Program Operation", PolicyHandler, Frame(8, badOpers), 1},
  };
  // For each case: clear the counters, collect log lines through a sink, then count the lines that
  // contain the kind's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ClearCounters();
    std::mutex mu;
    std::vector<std::string> lines;
    util::log::InstallSink([&](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(l);
    });
    for (int i = 0; i < c.requests; ++i) Send(c.handler, c.body);
    // Removed before counting, because the sink captures locals of this iteration, which end with
    // it.
    util::log::InstallSink(nullptr);
    auto of = std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(c.line) != std::string::npos; });
    // 300 requests or entries of one fault kind yield at most 5 lines of that kind.
    EXPECT_LE(of, 5);
    // The total stays small as well; the bound leaves room for the 64 device lines that one
    // policy-group message logs.
    EXPECT_LT(lines.size(), 100u) << "a policy-group message lists 64 devices";
  }
  // Every faulty route set is counted all the same.
  ClearCounters();
  Send(PolicyHandler, Frame(8, badCidrs));
  Send(PolicyHandler, Frame(8, badOpers));
  // One message of 300 faulty route sets raises each counter by 300.
  EXPECT_EQ(Count(mgmtOverlayRouteInvalidCIDR), static_cast<uint64_t>(kRepeats));
  EXPECT_EQ(Count(mgmtOverlayRouteInvalidOper), static_cast<uint64_t>(kRepeats));
}

// A policy-group message lists its first devices in the log and counts the rest; every one
// is applied.
TEST_F(FramedTest, LargePolicyGroupMessageListsItsFirstDevices) {
  // 1000 distinct /32 devices with values 1 to 1000.
  Pgi p;
  for (int i = 0; i < 1000; ++i) {
    auto* d = p.add_devicelist();
    d->set_ip("10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    d->set_prefixlen(32);
    d->set_pgival(i + 1);
  }
  // Sizes are compared with the tree's size before the request, not with zero.
  const size_t before = dplane::pgiTree.Size();
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(Send(PolicyHandler, Frame(0, p)), 200);
  util::log::InstallSink(nullptr);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Devlist is ") != std::string::npos; }),
            64);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // 1000 devices minus the 64 listed.
    return l.find("Devlist: 936 more devices not listed") != std::string::npos;
  }));
  EXPECT_EQ(dplane::pgiTree.Size(), before + 1000);
  for (int i = 0; i < 1000; ++i) {
    Pgi::Device* d = p.mutable_devicelist(i);
    d->set_oper(Pgi::DEL);
  }
  // The same 1000 devices, now marked DEL, are all removed.
  Send(PolicyHandler, Frame(0, p));
  EXPECT_EQ(dplane::pgiTree.Size(), before);
}

}  // namespace
}  // namespace dplanemgmt
