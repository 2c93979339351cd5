// The heartbeat configuration array applied to the real data-plane tables (over fake
// sockets, OS hooks and TUN): element dispatch, the appliers' calls and counters, user
// messages, the logout rule and the handling of bad elements.
#include "dplanemgmt/policymsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "dplane/binding.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/mgmt_testutil.h"
#include "dplanemgmt/rest.h"
#include "util/log.h"

namespace dplanemgmt {
namespace {

using testing::MgmtTest;

class PolicyMsgTest : public MgmtTest {
 protected:
  static std::vector<std::string> Routes() { return dplane::FetchOverlayRoutes(); }
  static int Port(int idx) {
    auto t = dplane::FindTunnel(idx);
    return t ? t->remotePort : -1;
  }
  static dplane::CovxlanTun View(int idx) {
    for (const auto& t : dplane::TunnelInfoList())
      if (t.TunnelInst == idx) return t;
    return {};
  }
};

TEST_F(PolicyMsgTest, ArrayShapes) {
  struct Case {
    const char* name;
    const char* text;
    bool wantErr;
    uint64_t unsupported;
  } cases[] = {
      {"empty array", "[]", false, 0},
      {"bare null", "null", false, 0},
      {"object, not an array", R"({"TUNNEL":{"tunnelId":1}})", true, 0},
      {"not JSON", "[{", true, 0},
      {"element that is a number", "[1]", true, 0},
      {"null element has no keys", "[null]", true, 1},
      {"no known key", R"([{"ROUTE":{}}])", true, 1},
      {"known key with null", R"([{"TUNNEL":null}])", true, 1},
      {"two unknown elements", R"([{},{"tunnel":{}}])", true, 2},
  };
  for (const auto& c : cases) {
    ClearCounters();
    std::string err = HandlePolicyMsg(c.text, "12");
    EXPECT_EQ(!err.empty(), c.wantErr) << c.name << ": " << err;
    EXPECT_EQ(Count(mgmtUnsupportedMessage), c.unsupported) << c.name;
    EXPECT_EQ(dplane::remTeps.Size(), 0u) << c.name;
  }
}

TEST_F(PolicyMsgTest, TunnelPortsNamesAndDuplicates) {
  std::string err = HandlePolicyMsg(R"([
    {"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1","remoteHostName":"edge-IPV4-a","encrypt":true}},
    {"TUNNEL":{"tunnelId":2,"remotevtep":"10.0.0.2","remotePort":70000}},
    {"TUNNEL":{"tunnelId":3,"remotevtep":"10.0.0.3","remotePort":"7000"}},
    {"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1","remoteHostName":"edge-IPV4-a","encrypt":true}}
  ])",
                                    "x");
  EXPECT_EQ(err, "");
  EXPECT_EQ(Port(1), 6080) << "port 0 means the default port";
  EXPECT_EQ(Port(2), 4464) << "the low 16 bits of 70000";
  EXPECT_EQ(Port(3), 7000);
  EXPECT_EQ(dplane::TunnelIdxDescriptionMap.Get(1).value_or(""), "edge-IPv4-a");
  EXPECT_EQ(Count(mgmtTunnelProgram), 4u);
  EXPECT_EQ(Count(mgmtTunnelDuplicateAddIgnore), 1u);
  EXPECT_EQ(Count(mgmtTunnelProgramDataplaneFail), 0u);
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "Received Tunnel msg from cCP [1] edge-IPv4-a");
  EXPECT_EQ(msgs[1], "Received Tunnel msg from cCP [2] ");

  EXPECT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":2,"oper":"DEL"}},{"TUNNEL":{"tunnelId":9,"oper":1}}])", "1"), "");
  EXPECT_EQ(Count(mgmtTunnelRemove), 2u);
  EXPECT_EQ(Count(mgmtTunnelRemoveDataplaneFail), 1u) << "tunnel 9 does not exist";
  EXPECT_EQ(dplane::TunnelInfoFetchForTunnelIdx(2).TunnelInst, 65535);
}

// Tunnels beyond the table's bound are refused as an index out of range is; the rest of
// the configuration still applies.
TEST_F(PolicyMsgTest, TunnelsOverTheBoundAreRefused) {
  std::string cfg = R"([{"TUNNEL":{"tunnelId":70000,"remotevtep":"10.0.0.250"}})";
  const int total = static_cast<int>(dplane::kMaxTunnels) + 3;
  for (int i = 1; i <= total; ++i) {
    cfg += R"(,{"TUNNEL":{"tunnelId":)" + std::to_string(i) + R"(,"remotevtep":"10.7.)" + std::to_string(i / 250) +
           "." + std::to_string(i % 250 + 1) + R"("}})";
  }
  cfg += R"(,{"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1}]}}])";
  EXPECT_EQ(HandlePolicyMsg(cfg, "1"), "");
  EXPECT_EQ(dplane::TunnelInfoList().size(), dplane::kMaxTunnels);
  EXPECT_FALSE(dplane::FindTunnel(total));
  EXPECT_FALSE(dplane::FindTunnel(70000));
  EXPECT_EQ(Count(mgmtTunnelProgram), static_cast<uint64_t>(total) + 1);
  EXPECT_EQ(Count(mgmtTunnelProgramDataplaneFail), 4u);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.1.0.0/16:1"}));
  const std::string full = "Tunnel " + std::to_string(dplane::kMaxTunnels + 1) + " refused: the agent holds at most " +
                           std::to_string(dplane::kMaxTunnels) + " tunnels";
  auto msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Tunnel 70000 refused: index out of range"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), full), msgs.end());

  // A tunnel already in the table is still updated, and a removal makes room for one more.
  EXPECT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":1,"oper":"DEL"}},
      {"TUNNEL":{"tunnelId":)" + std::to_string(total) + R"(,"remotevtep":"10.9.0.1"}}])",
                            "2"),
            "");
  EXPECT_TRUE(dplane::FindTunnel(total));
  EXPECT_EQ(dplane::TunnelInfoList().size(), dplane::kMaxTunnels);
}

// The data plane records a tunnel's name before it checks the tunnel: a refused tunnel (index
// out of range, no usable address, a full table) leaves no name behind, or every
// configuration could add names without end. A tunnel in the table keeps its name, bounded.
TEST_F(PolicyMsgTest, TunnelNamesAreBounded) {
  EXPECT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1","remoteHostName":"edge-1"}}])", "1"),
            "");
  for (int round = 0; round < 3; ++round) {
    std::string cfg = "[";
    for (int i = 0; i < 1000; ++i) {
      const int id = 70000 + round * 1000 + i;
      cfg += R"({"TUNNEL":{"tunnelId":)" + std::to_string(id) + R"(,"remotevtep":"10.0.0.2","remoteHostName":"far-)" +
             std::to_string(id) + R"("}},)";
    }
    cfg += R"({"TUNNEL":{"tunnelId":)" + std::to_string(2 + round) +
           R"(,"remotevtep":"not-an-address","remoteHostName":"bad"}},)";
    // Tunnel 1 again with another endpoint: refused, the table keeps its tunnel and the new name.
    cfg += R"({"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.9","remoteHostName":"edge-1b"}}])";
    EXPECT_EQ(HandlePolicyMsg(cfg, "2"), "");
  }
  EXPECT_EQ(Count(mgmtTunnelProgramDataplaneFail), 3u * 1002);
  EXPECT_EQ(dplane::TunnelIdxDescriptionMap.Size(), 1u);
  EXPECT_EQ(dplane::TunnelIdxDescriptionMap.Get(1).value_or(""), "edge-1b");

  // A name is a host name: one of megabytes is kept (and shown by every view) as its first
  // 253 bytes, never cut inside a character, or 128 tunnels would hold gigabytes.
  const std::string name = "edge-" + std::string(247, 'n') + "\u00e9" + std::string(1 << 20, 'x');
  EXPECT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":2,"remotevtep":"10.0.0.2","remoteHostName":")" + name + R"("}}])",
                            "3"),
            "");
  const std::string kept = "edge-" + std::string(247, 'n');
  EXPECT_TRUE(View(2).RemoteHostName == kept) << View(2).RemoteHostName.size();
  EXPECT_TRUE(dplane::TunnelIdxDescriptionMap.Get(2).value_or("") == kept);
}

TEST_F(PolicyMsgTest, KeysPerTunnelAndTheirMessages) {
  ASSERT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":3,"remotevtep":"10.0.0.3"}}])", "1"), "");
  util::ClearMessages();
  // Tunnel 3 exists, 5 and 7 do not (their keys are cached and reported as not installed).
  std::string add = R"([{"KEY":{"tunnelIdList":[3,5,7],"dir":"EGRESS","version":1,"keyid":4,
      "algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128","encrKey":"2b7e151628aed2a6abf7158809cf4f3c",
      "hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"0102030405060708090a0b0c0d0e0f1011121314"},
      "TUNNEL":{"tunnelId":99,"remotevtep":"10.0.0.99"}}])";
  EXPECT_EQ(HandlePolicyMsg(add, "2"), "");
  EXPECT_EQ(Count(mgmtEncrKeyAdd), 3u);
  EXPECT_EQ(Count(mgmtEncrKeyAddDataplaneFail), 2u);
  EXPECT_EQ(Count(mgmtTunnelProgram), 1u) << "an element with KEY and TUNNEL is a key message";
  auto t = View(3);
  EXPECT_EQ(t.Key[1].KeyId, 4);
  EXPECT_EQ(t.Key[1].Version, 1);

  EXPECT_EQ(HandlePolicyMsg(R"([{"KEY":{"tunnelIdList":[3,5],"oper":"DEL"}},{"KEY":{"oper":"DEL","dir":1}}])", "3"),
            "");
  EXPECT_EQ(Count(mgmtEncrKeyRemove), 2u);
  EXPECT_EQ(View(3).Key[1].KeyId, 4) << "a withdrawal leaves keys in place";
  EXPECT_EQ(Messages(), (std::vector<std::string>{"cCP inserted Decryption Keys for TunnelId(s)  3 5 7",
                                                  "cCP withdrew Encryption Keys for TunnelId(s)  3 5",
                                                  "cCP withdrew Decryption Keys for TunnelId(s) "}));
}

// A key for tunnels that are not there yet is kept for each of them until they come. A key
// longer than any algorithm takes is refused at once: kept, one configuration of a key of
// megabytes for a thousand tunnel ids held gigabytes.
TEST_F(PolicyMsgTest, OverlongKeysAreNotKeptForTunnelsToCome) {
  std::string ids;
  for (int i = 500; i < 600; ++i) ids += std::to_string(i) + ",";
  const std::string huge(1 << 20, 'a');
  const std::string good = R"("encrKey":"2b7e151628aed2a6abf7158809cf4f3c",)"
                           R"("hashKey":"0102030405060708090a0b0c0d0e0f1011121314")";
  const std::string cfg = R"([{"KEY":{"tunnelIdList":[)" + ids + R"(600],"dir":"EGRESS","encrKey":")" + huge +
                          R"(","hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}},)" +
                          R"({"KEY":{"tunnelIdList":[601],"dir":"INGRESS","hashKey":")" + huge +
                          R"(","encrKey":"2b7e151628aed2a6abf7158809cf4f3c"}},)" +
                          R"({"KEY":{"tunnelIdList":[602],"dir":"EGRESS",)" + good + "}}]";
  EXPECT_EQ(HandlePolicyMsg(cfg, "1"), "");
  EXPECT_EQ(Count(mgmtEncrKeyAdd), 103u);
  EXPECT_EQ(Count(mgmtEncrKeyAddDataplaneFail), 103u);
  size_t kept = 0;
  for (const auto* cache : {&dplane::remIngressKeys, &dplane::remEgressKeys})
    for (const auto& [idx, key] : cache->Snapshot()) {
      kept += key.EncrKey.size() + key.AuthKey.size();
      EXPECT_EQ(idx, 602);
    }
  EXPECT_EQ(kept, 72u);
  auto msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "cCP inserted Decryption Keys for TunnelId(s)  602"), msgs.end());
}

TEST_F(PolicyMsgTest, OverlayRoutes) {
  ASSERT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":7,"remotevtep":"10.0.0.7"}}])", "1"), "");
  std::string err = HandlePolicyMsg(R"([{"OVERLAY":{"dpdId":1,"routes":[
      {"address":"10.1.0.0/16","tunnelId":7,"v4Orv6":"IPV4"},
      {"address":"10.2.3.4/16","oper":"ROUTEADD","tunnelId":7},
      {"address":"10.1.0.0","tunnelId":7},
      {"address":"10.3.0.0/16","oper":2,"tunnelId":7},
      {"address":"10.9.0.0/33","tunnelId":7}]}},
    {"OverlayRoute":{"routes":[{"address":"10.5.0.0/24","tunnelId":7}]}}])",
                                    "1");
  EXPECT_EQ(err, "");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.1.0.0/16:7", "10.2.0.0/16:7", "10.5.0.0/24:7"}));
  EXPECT_EQ(Count(mgmtOverlayRouteAdd), 3u);
  EXPECT_EQ(Count(mgmtOverlayRouteInvalidCIDR), 2u);
  EXPECT_EQ(Count(mgmtOverlayRouteInvalidOper), 1u);

  EXPECT_EQ(HandlePolicyMsg(R"([{"OVERLAY":{"routes":[{"address":"10.1.0.0/16","oper":"ROUTEDEL"},
      {"address":"10.5.0.0/24","oper":-1},{"address":"10.77.0.0/16","oper":1}]}}])",
                            "2"),
            "");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.2.0.0/16:7"}));
  EXPECT_EQ(Count(mgmtOverlayRouteRemove), 3u);
  EXPECT_EQ(Count(mgmtOverlayRouteRemoveDataplaneFail), 1u);

  // An upper-case IPV6 family fails the whole element: none of its routes is applied.
  err = HandlePolicyMsg(R"([{"OVERLAY":{"routes":[{"address":"10.8.0.0/16","tunnelId":7},
      {"address":"10.9.0.0/16","v4Orv6":"IPV6","tunnelId":7}]}}])",
                        "3");
  EXPECT_NE(err, "");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.2.0.0/16:7"}));
  EXPECT_EQ(Messages().back(), "Failed to parse Overlay Route msg");
}

TEST_F(PolicyMsgTest, GlobalSwitchAndLogoutInProgress) {
  EXPECT_EQ(HandlePolicyMsg(R"([{"CDPDGlobalConfig":{"encrSetting":{"encrKnob":"DISABLE_ENCRYPTION"}}}])", "1"), "");
  EXPECT_TRUE(dplane::EncrDisable.load());
  EXPECT_EQ(Count(mgmtEncrytionDisableMessage), 1u);
  EXPECT_EQ(HandlePolicyMsg(R"([{"CDPDGlobalConfig":{"encrSetting":{}}}])", "1"), "");
  EXPECT_FALSE(dplane::EncrDisable.load());
  EXPECT_EQ(Count(mgmtEncrytionEnableMessage), 1u);

  util::LogoutInProgress = true;
  util::ClearMessages();
  EXPECT_EQ(HandlePolicyMsg(R"([
      {"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1"}},
      {"KEY":{"tunnelIdList":[1]}},
      {"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1}]}},
      {"CDPDGlobalConfig":{"encrSetting":{"encrKnob":1}}}])",
                            "1"),
            "");
  EXPECT_TRUE(dplane::EncrDisable.load()) << "global messages apply during a logout";
  EXPECT_EQ(dplane::remTeps.Size(), 0u);
  EXPECT_TRUE(Routes().empty());
  EXPECT_EQ(Count(mgmtTunnelProgram) + Count(mgmtEncrKeyAdd) + Count(mgmtOverlayRouteAdd), 0u);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Received Global Message from cCP"}));
}

TEST_F(PolicyMsgTest, BadElementsDoNotStopTheRest) {
  ASSERT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":7,"remotevtep":"10.0.0.7"}}])", "1"), "");
  // An undecodable tunnel, then a global element without its setting: both fail, and the
  // overlay element after them is still applied; the last failure is returned.
  std::string err = HandlePolicyMsg(R"([
      {"TUNNEL":{"tunnelId":"seven"}},
      {"CDPDGlobalConfig":{"contextId":5}},
      {"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":7}]}}])",
                                    "1");
  EXPECT_EQ(err, "global configuration without encrSetting");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.1.0.0/16:7"}));
  auto msgs = Messages();
  EXPECT_EQ(msgs[1], "Failed to parse tunnel msg from cCP");
  // The skipped global element is told to the user, right after its arrival.
  auto global = std::find(msgs.begin(), msgs.end(), "Received Global Message from cCP");
  ASSERT_NE(global, msgs.end());
  ASSERT_NE(global + 1, msgs.end());
  EXPECT_EQ(global[1], "Error handling policy msg");
}

// Whatever shape the configuration arrives in (cut short, malformed inside a key, a key of
// the wrong type, under an unknown element), no log line at any level carries key text.
TEST_F(PolicyMsgTest, KeyMaterialNeverLogged) {
  const std::string encr = "2b7e151628aed2a6abf7158809cf4f3c";
  const std::string hash = "0102030405060708090a0b0c0d0e0f1011121314";
  const std::string cases[] = {
      R"([{"KEY":{"tunnelIdList":[1],"encrKey":")" + encr + R"(","hashKey":")" + hash + R"("}}])",
      R"([{"KEY":{"tunnelIdList":[1],"encrKey":")" + encr + R"(","hashKey":")" + hash.substr(0, 30),
      R"([{"KEY":{"encrKey":")" + encr.substr(0, 20) + "\\x" + encr.substr(20) + R"("}}])",
      R"([{"KEY":{"encrKey":")" + encr.substr(0, 20) + "\\u00" + R"("}}])",
      "[{\"KEY\":{\"hashKey\":\"" + hash.substr(0, 24) + "\x01" + hash.substr(24) + "\"}}]",
      R"([{"KEY":{"encrKey":271828182845904523,"hashKey":[")" + hash + R"("]}}])",
      R"([{"KEY":{"encrKey":{"k":")" + encr + R"("}}}])",
      R"([{"LOCK":{"encrKey":")" + encr + R"("}},{"KEY":{"dir":"SIDEWAYS","hashKey":")" + hash + R"("}}])",
  };
  std::mutex mu;
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  util::log::SetLevel(util::LogLevel::Trace);
  for (const auto& text : cases) HandlePolicyMsg(text, "1");
  util::log::InstallSink(nullptr);
  util::log::SetLevel(util::LogLevel::Info);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    for (const std::string& secret : {encr.substr(0, 12), encr.substr(20), hash.substr(0, 12), hash.substr(24),
                                      std::string("271828182845904523")})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

// Nesting far beyond any configuration is refused before anything walks it: the masking,
// the dump and the re-encoding of a value all descend one level per call.
TEST_F(PolicyMsgTest, DeepNestingIsRefused) {
  const size_t depth = 300000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string cases[] = {
      deep,
      "[" + deep + "]",
      R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1"}},{"TUNNEL":)" + deep + "}]",
      R"([{"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1,"x":)" + deep + "}]}}]",
  };
  for (const auto& text : cases) {
    EXPECT_NE(HandlePolicyMsg(text, "1"), "");
    EXPECT_EQ(dplane::remTeps.Size(), 0u) << "the whole configuration is refused";
    EXPECT_EQ(MaskedConfigText(text).rfind("<configuration of ", 0), 0u);
  }
  // Ordinary configurations are far from the limit; brackets inside strings (also after an
  // escaped quote) are text, not nesting.
  const std::string name = "edge\\\"" + std::string(500, '[') + "{";
  EXPECT_EQ(HandlePolicyMsg(R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1","remoteHostName":")" + name +
                                R"("}},{"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1}]}}])",
                            "1"),
            "");
  EXPECT_EQ(dplane::TunnelIdxDescriptionMap.Get(1).value_or(""),
            ("edge\"" + std::string(500, '[') + "{").substr(0, kMaxTunnelNameBytes));  // a name's length at most
  EXPECT_EQ(dplane::FetchOverlayRoutes(), (std::vector<std::string>{"10.1.0.0/16:1"}));
}

// Messages built from configuration text stay single, bounded lines, so the messages after
// them are still listed.
TEST_F(PolicyMsgTest, UserMessagesStayReadableLines) {
  std::string ids;
  for (int i = 0; i < 20000; ++i) ids += (i ? "," : "") + std::to_string(1000 + i % 60000);
  std::string text = R"([{"KEY":{"oper":"DEL","tunnelIdList":[)" + ids + R"(]}},
      {"TUNNEL":{"tunnelId":4,"remotevtep":"10.0.0.4","remoteHostName":"edge-a\nforged line\r"}},
      {"CDPDGlobalConfig":{"encrSetting":{}}}])";
  EXPECT_EQ(HandlePolicyMsg(text, "1"), "");
  EXPECT_EQ(Count(mgmtEncrKeyRemove), 20000u);
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].rfind("cCP withdrew Encryption Keys for TunnelId(s)  1000 1001 1002", 0), 0u);
  EXPECT_LE(msgs[0].size(), 4096u);
  EXPECT_EQ(msgs[0].substr(msgs[0].size() - 3), "...");
  EXPECT_EQ(msgs[1], "Received Tunnel msg from cCP [4] edge-a forged line ");
  EXPECT_EQ(msgs[2], "Received Global Message from cCP");
}

// One hostile configuration: its lines and user messages per element are a few per kind
// and a count, its dumps and quoted texts are cut, and it is still applied whole.
TEST_F(PolicyMsgTest, FloodingConfigurationLogsAFewLinesPerKind) {
  auto overlayElements = [](int n, const std::string& addrPad) {
    std::string c = R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1"}})";
    for (int i = 0; i < n; ++i)
      c += R"(,{"OVERLAY":{"routes":[{"address":")" + addrPad + "10." + std::to_string(i / 256) + "." +
           std::to_string(i % 256) + R"(.0/24","tunnelId":1}]}})";
    return c + "]";
  };
  std::string bigRoutes = R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1"}},{"OVERLAY":{"routes":[)";
  for (int i = 0; i < 20000; ++i)
    bigRoutes += (i ? "," : "") + std::string(R"({"address":"10.)") + std::to_string(i / 256) + "." +
                 std::to_string(i % 256) + R"(.0/24","tunnelId":1})";
  bigRoutes += "]}}]";
  std::string ids;
  for (int i = 0; i < 20000; ++i) ids += (i ? "," : "") + std::to_string(100 + i);
  std::string unknown = "[";
  for (int i = 0; i < 2000; ++i) unknown += (i ? "," : "") + std::string(R"({"LOCK":{"n":)") + std::to_string(i) + "}}";
  unknown += "]";
  struct Case {
    const char* name;
    std::string config;
    size_t routes;  // applied routes afterwards
  } cases[] = {
      {"2,000 overlay elements", overlayElements(2000, ""), 2000},
      {"2,000 overlay elements with kilobyte addresses", overlayElements(2000, std::string(1000, ' ')), 0},
      {"one overlay of 20,000 routes", bigRoutes, 20000},
      {"a key for 20,000 tunnels not there", R"([{"KEY":{"tunnelIdList":[)" + ids +
                                                 R"(],"version":1,"algorithm":1,"encrKey":"2b7e151628aed2a6abf7158809cf4f3c","hashAlgorithm":2,"hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}}])",
       0},
      {"a host name of 4 MiB", R"([{"TUNNEL":{"tunnelId":2,"remotevtep":"10.0.0.2","remoteHostName":")" +
                                    std::string(4 << 20, 'h') + R"("}}])",
       0},
      {"2,000 unknown elements", unknown, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dplane::CleanupDplaneAll();
    util::ClearMessages();
    std::mutex mu;
    size_t bytes = 0, longest = 0;
    util::log::InstallSink([&](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      bytes += l.size();
      longest = std::max(longest, l.size());
    });
    HandlePolicyMsg(c.config, "1");
    util::log::InstallSink(nullptr);
    // Without the bounds each of these logs 200 KB to several MB, or adds 2,000 messages.
    EXPECT_LT(bytes, 100u * 1024) << c.config.size() << " bytes of configuration";
    EXPECT_LT(longest, 9u * 1024);  // 4 KiB of text, quoted
    EXPECT_LE(Messages().size(), 25u);
    EXPECT_EQ(Routes().size(), c.routes);
  }
  // The count of what was left out is told.
  dplane::CleanupDplaneAll();
  util::ClearMessages();
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  util::log::SetReportCaller(true);
  HandlePolicyMsg(overlayElements(300, ""), "1");
  util::log::SetReportCaller(false);
  util::log::InstallSink(nullptr);
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Received Overlay Route msg from cCP"), 10);
  EXPECT_EQ(msgs.back(), "290 more messages \"Received Overlay Route msg from cCP\" for this configuration not listed");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("msg=\"290 more lines from line ") != std::string::npos && l.find("file=policymsg.cpp") != std::string::npos;
  }));
}

// A logout, a stop on a signal or an address change clears the data plane: a session of many
// routes and tunnels leaves a few lines per kind of removal and their counts in the log, not
// lines per route, and everything is still removed.
TEST_F(PolicyMsgTest, ClearingManyRoutesLogsAFewLinesPerKind) {
  const int kRoutes = 100000, kTunnels = 100;
  std::string config = "[";
  for (int t = 1; t <= kTunnels; ++t)
    config +=
        R"({"TUNNEL":{"tunnelId":)" + std::to_string(t) + R"(,"remotevtep":"172.31.0.)" + std::to_string(t) + R"("}},)";
  config += R"({"OVERLAY":{"routes":[)";
  for (int i = 0; i < kRoutes; ++i)
    config += (i ? "," : "") + std::string(R"({"address":")") + std::to_string(10 + i / 65536) + "." +
              std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + R"(.0/24","tunnelId":)" +
              std::to_string(1 + i % kTunnels) + "}";
  config += "]}}]";
  ASSERT_EQ(HandlePolicyMsg(config, "1"), "");
  ASSERT_EQ(tun.Table().size(), static_cast<size_t>(kRoutes));
  ASSERT_EQ(dplane::remTeps.Size(), static_cast<size_t>(kTunnels));

  std::mutex mu;
  size_t bytes = 0;
  std::vector<std::string> lines;
  util::log::InstallSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    bytes += l.size();
    lines.emplace_back(l);
  });
  util::log::SetReportCaller(true);
  EXPECT_TRUE(dplane::CleanupDplaneAll());
  util::log::SetReportCaller(false);
  util::log::InstallSink(nullptr);

  EXPECT_TRUE(Routes().empty());
  EXPECT_TRUE(tun.Table().empty());
  EXPECT_EQ(dplane::remTeps.Size(), 0u);
  // Without the bound some 14 MB: two lines per route, more per tunnel.
  EXPECT_LT(bytes, 64u * 1024);
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  const long burst = util::log::BurstScope::kBurstLinesPerPlace;
  struct {
    const char* line;     // a line per element
    std::string counted;  // the line that counts the rest
  } kinds[] = {
      {"Removed Overlay entry for Address ", std::to_string(kRoutes - burst) + " more lines from line "},
      {"Removed OS route for ", std::to_string(kRoutes - burst) + " more lines from line "},
      {"Tunnel Remove called with Idx: ", std::to_string(kTunnels - burst) + " more lines from line "},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(count(k.line), burst);
  }
  EXPECT_EQ(count(kinds[0].counted), 2) << "one for the tree entries, one for the OS routes";
  EXPECT_GE(count(kinds[2].counted), 1);
}

TEST(PolicyMsgUnit, MaskedConfigText) {
  EXPECT_EQ(MaskedConfigText(R"([{"KEY":{"encrKey":"2b7e","hashKey":"0102","keyid":1}},{"TUNNEL":{"tunnelId":2}}])"),
            R"([{"KEY":{"encrKey":"<masked>","hashKey":"<masked>","keyid":1}},{"TUNNEL":{"tunnelId":2}}])");
  EXPECT_EQ(MaskedConfigText(R"([{"KEY":{"encrKey":"2b7e")"), "<configuration of 25 bytes, not JSON>");
  // A large one shows its first values, keys masked, and its size.
  std::string big = R"([{"KEY":{"encrKey":"2b7e151628aed2a6abf7158809cf4f3c","hashKey":"0102"}})";
  while (big.size() < 200000) big += R"(,{"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1}]}})";
  big += "]";
  std::string shown = MaskedConfigText(big);
  EXPECT_EQ(shown.rfind(R"([{"KEY":{"encrKey":"<masked>","hashKey":"<masked>"}},{"OVERLAY")", 0), 0u) << shown.substr(0, 200);
  EXPECT_LE(shown.size(), util::log::kMaxLoggedText + 40);
  EXPECT_EQ(shown.substr(shown.size() - 14), "(" + std::to_string(big.size()) + " bytes)");
}

TEST(PolicyMsgUnit, ExtractAndCidr) {
  struct Case {
    const char* element;
    int type;
  } cases[] = {
      {R"({"TUNNEL":{},"OVERLAY":{"a":1}})", kMsgOverlay},
      {R"({"KEY":{},"OverlayRoute":{}})", kMsgOverlay},
      {R"({"TUNNEL":{},"KEY":{}})", kMsgKey},
      {R"({"CDPDGlobalConfig":{},"TUNNEL":{}})", kMsgTunnel},
      {R"({"CDPDGlobalConfig":{}})", kMsgGlobal},
      {R"({"OVERLAY":null,"KEY":{}})", kMsgUnknown},
      {R"({})", kMsgUnknown},
      {"null", kMsgUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(extractPolicyMsg(nlohmann::json::parse(c.element)).first, c.type) << c.element;
  EXPECT_EQ(extractPolicyMsg(nlohmann::json::parse(R"({"TUNNEL":{"a":[1, 2]}})")).second, R"({"a":[1,2]})");

  for (const char* good : {"10.1.2.3/16", "0.0.0.0/0", "10.0.0.1/32", "2001:db8::/32", "::/0"})
    EXPECT_TRUE(IsCidr(good)) << good;
  for (const char* bad :
       {"10.1.0.0", "10.1.0.0/", "10.1.0.0/33", "10.1.0.0/-1", "10.1.0/16", "x/8", "10.0.0.0/8x", "2001:db8::/129", ""})
    EXPECT_FALSE(IsCidr(bad)) << bad;
}

}  // namespace
}  // namespace dplanemgmt

namespace dplanemgmt {
namespace {

// Configuration from a heartbeat thread, framed requests and the views at the same time:
// every request sees a whole view and the final state is the last configuration.
TEST_F(PolicyMsgTest, ConcurrentConfigurationAndViews) {
  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    for (int i = 0; i < 40; ++i) {
      std::string add = R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"10.0.0.1"}},
          {"OVERLAY":{"routes":[{"address":"10.1.0.0/16","tunnelId":1},{"address":"10.2.0.0/16","tunnelId":1}]}}])";
      std::string del = R"([{"OVERLAY":{"routes":[{"address":"10.2.0.0/16","oper":"ROUTEDEL"}]}},
          {"CDPDGlobalConfig":{"encrSetting":{"encrKnob":)" +
                        std::to_string(i % 2) + "}}}]";
      EXPECT_EQ(HandlePolicyMsg(add, std::to_string(i)), "");
      EXPECT_EQ(HandlePolicyMsg(del, std::to_string(i)), "");
    }
  });
  std::thread framed([&] {
    Tunnel t;
    t.set_tunnelid(2);
    t.set_remotevtep("10.0.0.2");
    std::string p = t.SerializeAsString();
    std::string body = std::string("\0\0\0\x04\0\0\0", 7) + static_cast<char>(p.size()) + p;
    for (int i = 0; i < 40; ++i) {
      common::Request r;
      r.body = body;
      common::ResponseWriter w;
      TunnelHandler(w, r);
      EXPECT_EQ(w.status(), 200);
    }
  });
  std::thread views([&] {
    while (!stop.load()) {
      for (auto* h : {RestTunnelHandler, RestOverlayHandler, RestStatusHandler}) {
        common::Request r;
        common::ResponseWriter w;
        h(w, r);
        EXPECT_TRUE(nlohmann::json::accept(w.body()));
      }
    }
  });
  heartbeat.join();
  framed.join();
  stop = true;
  views.join();
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.1.0.0/16:1"}));
  EXPECT_EQ(dplane::TunnelInfoList().size(), 2u);
  EXPECT_EQ(Count(mgmtTunnelProgram), 80u);
  EXPECT_EQ(Count(mgmtEncrytionEnableMessage) + Count(mgmtEncrytionDisableMessage), 40u);
}

}  // namespace
}  // namespace dplanemgmt
