/*
 * Tests the registration body and reply decoding directly, then runs the whole post-login worker
 * against the SessionTest fixture's fake cloud (cloud_) and fake OS (os_). The checks cover the
 * requests sent, the hook calls, counters, status and log text. Cases cover the happy path,
 * refusal at each registration check, bounding of binding servers, masked and cut log bodies,
 * device text that is not UTF-8, cancellation by a logout or a 401 heartbeat, the one-worker rule,
 * the IPv6 switch and logout bookkeeping. Several tests loop over cases within one fixture and
 * reset counters, messages or state between iterations.
 */
#include "common/device/attach.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/device/session_testutil.h"
#include "dplane/redirect.h"
#include "dplane/tunnel_tables.h"

namespace device {
namespace {

using testing::FakeReq;
using testing::NoReply;
using testing::RegReply;
using testing::Reply;
using testing::SessionTest;

// First with no location fields: the location object is sent empty, and members never set on the
// bean, such as tepIP and nodeId, do not appear. Then with all five fields, which come out in the
// order ToJson writes them.
TEST(RegistrationBodyTest, EmptyMembersLeftOutLocationAlwaysSent) {
  HwSwInv rec;
  rec.Model = "MacBookPro18,3";
  rec.SerialNumber = "C02XYZ";
  rec.HostName = "h";
  EXPECT_EQ(ToJson(CreateDataPlabeBeanForReg(rec)).dump(),
            R"({"model":"MacBookPro18,3","serialNo":"C02XYZ","hostName":"h","version":"1.2.0","tenantId":"1",)"
            R"("location":{},"resourceType":"CEA","locType":"Remote"})");
  rec.GeoLatitude = "48.85";
  rec.GeoLongitude = "2.35";
  rec.City = "Paris";
  rec.Country = "FR";
  rec.State = "IDF";
  EXPECT_EQ(ToJson(CreateDataPlabeBeanForReg(rec))["location"].dump(),
            R"({"latitude":"48.85","longitude":"2.35","city":"Paris","state":"IDF","country":"FR"})");
}

// Builds a reply whose otherAttrs value is depth nested arrays; depth 2, for example, gives [[]].
std::string NestedAttrs(size_t depth) {
  return R"({"dp":{"nodeId":"5","otherAttrs":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
}

// "null" and "{}" decode to empty members and unknown keys are ignored. A member of the wrong JSON
// type, a non-object "dp", a string "otherAttrs", non-JSON text and a top-level array are all
// refused.
TEST(RegistrationReplyTest, DecodeTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string nodeId, tep, tls;
  } cases[] = {
      {RegReply("12", "10.1.0.2"), true, "12", "10.1.0.2", "192.0.2.3,192.0.2.4"},
      {"null", true, "", "", ""},
      {"{}", true, "", "", ""},
      {R"({"dp":{"nodeId":12}})", false, "", "", ""},
      {R"({"dp":{"tepIP":1}})", false, "", "", ""},
      {R"({"tls":7})", false, "", "", ""},
      {R"({"dp":[]})", false, "", "", ""},
      {R"({"dp":{"nodeId":"5","otherAttrs":"x"}})", false, "", "", ""},
      {R"({"dp":{"nodeId":"5","unknown":{"a":1}},"more":1})", true, "5", "", ""},
      {"<html>", false, "", "", ""},
      {"[1]", false, "", "", ""},
      {NestedAttrs(60), true, "5", "", ""},
      {NestedAttrs(1000000), false, "", "", ""},  // copying it through text would run out of stack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string err;
    auto r = DecodeCeaRegResp(c.body, &err);
    ASSERT_EQ(r.has_value(), c.ok) << err;
    // Members are compared only for bodies that decode.
    if (!r) continue;
    EXPECT_EQ(r->DpBean.NodeId, c.nodeId);
    EXPECT_EQ(r->DpBean.TepIP, c.tep);
    EXPECT_EQ(r->TlsPubIps, c.tls);
  }
}

class AttachTest : public SessionTest {
 protected:
  // The assertions below read this registration reply as internet redirection on and dynamic
  // encryption off; heartbeats and device events get an empty 200.
  void HappyCloud() {
    cloud_.OnStatic("/ceasvc/register", 200, RegReply("70000", "172.16.50.1", true, false));
    cloud_.OnStatic("/ceasvc/heartbeat", 200, "");
    cloud_.OnStatic("/ceasvc/device-event", 200, "");
  }
};

TEST_F(AttachTest, SuccessfulAttachBuildsTheSession) {
  HappyCloud();
  // Replaces the static heartbeat reply so that the first heartbeat carries a configuration;
  // Configs() later shows it was applied once.
  cloud_.On("/ceasvc/heartbeat", [](const FakeReq& r) {
    // The first heartbeat's configuration is applied before the attach is posted.
    return Reply(200, "seqNum=0>|<[{\"t\":4}]");
  });
  const bool v6Before = V6Disabled();  // switched off at most once per process
  SendDeviceAttach();

  dplane::ceaGlobalInfoData info = dplane::CeaInfo.Get();
  EXPECT_EQ(info.NodeId, "70000");
  EXPECT_EQ(info.INodeId, 4464);  // low 16 bits
  EXPECT_EQ(info.TepIp, "172.16.50.1");
  EXPECT_EQ(info.ClusterName, "cea");
  EXPECT_EQ(info.TlsPubIps, "192.0.2.3,192.0.2.4");
  EXPECT_EQ(info.TenantId, "1");
  // The state has moved past the kStateRegistered that RegisterCEA writes.
  EXPECT_EQ(info.State, dplane::kStateReady);
  EXPECT_TRUE(dplane::SaaSredirectionEnabled);
  EXPECT_TRUE(dplane::EncrDisable);  // dynamicEncryption false
  // Hook calls in their required order: geolocation reset, host routes pinned before the TUN, and
  // the TUN before the binding client.
  EXPECT_EQ(cloud_.Calls(), (std::vector<std::string>{
                                "ReinitGeoLocAtLogin", "PinCloudHostRoutes", "CreateTunTap 172.16.50.1",
                                "StartStunClient 192.0.2.3,192.0.2.4 cea 70000 172.16.50.1"}));
  auto reqs = cloud_.Requests();
  // Exactly the registration, one heartbeat, then the attach, so the heartbeat precedes the attach
  // post.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].url.find("/ceasvc/register"), std::string::npos);
  EXPECT_NE(reqs[1].url.find("/ceasvc/heartbeat?nodeId=70000&seqNum="), std::string::npos);
  EXPECT_EQ(cloud_.Configs().size(), 1u);
  EXPECT_EQ(reqs[2].url, std::string(testing::kBase) + "/ceasvc/device-event");
  // The attach is posted with the session hash the fixture set.
  EXPECT_EQ(reqs[2].ses, "tok-secret-123");
  auto attach = nlohmann::json::parse(reqs[2].body);
  EXPECT_EQ(attach["eventOpType"], "Login");
  EXPECT_EQ(attach["nodeId"], "70000");
  EXPECT_EQ(attach["ipV4s"], nlohmann::json::array({"172.16.50.1"}));
  // NowUnix is in whole seconds, so the expected time is the fake clock truncated to a multiple of
  // 1000 ms.
  EXPECT_EQ(attach["attachTime"], testing::FakeNowMs() / 1000 * 1000);
  // DetachTime was reset to 0 at login, and the attach body has no detachTime.
  EXPECT_FALSE(attach.contains("detachTime"));

  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  auto li = dplanemgmt::LoginInfoRest.Get();
  EXPECT_EQ(li.LoginState, "Login");
  EXPECT_EQ(li.AccountID, "acct-1");
  EXPECT_FALSE(li.LoginAttachTime.empty());
  EXPECT_TRUE(util::CeaIsLoggedIn);
  EXPECT_FALSE(util::GetAppProperty("Login").empty());
  EXPECT_EQ(util::GetAppProperty("Logout"), "");
  EXPECT_EQ(Cntr(dplanemgmt::mgmtDeviceAttachSent), 1u);
  EXPECT_EQ(Cntr(dplanemgmt::MgmtCEAIsLoggedIn), 1u);
  EXPECT_TRUE(HbTracker() && HbTracker()->Active());
  EXPECT_TRUE(IpChangeTracker() && IpChangeTracker()->Active());
  // DisableV6 is called only if no earlier test in this process had already switched IPv6 off.
  EXPECT_EQ(os_.Count("DisableV6"), v6Before ? 0u : 1u);
  EXPECT_EQ(os_.Count("OsSpecificConfig"), 1u);
}

// Each binding server becomes a tunnel with a socket, a keepalive and log lines of its own,
// and the list is in every status: a reply listing thousands, or one of megabytes, is cut
// to the first few addresses, and the session goes on.
TEST_F(AttachTest, BindingServersAreBounded) {
  auto servers = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string("198.51.100.") + std::to_string(i % 250 + 1);
    return s;
  };
  // One server, exactly the limit, one over the limit, and far over it.
  for (size_t n : {size_t{1}, kMaxBindingServers, kMaxBindingServers + 1, size_t{100000}}) {
    SCOPED_TRACE(n);
    Quiesce();
    util::ConnectivityState.Set("");
    HappyCloud();
    std::string reply = RegReply("70000", "172.16.50.1");
    reply.replace(reply.find("192.0.2.3,192.0.2.4"), 19, servers(n));
    cloud_.OnStatic("/ceasvc/register", 200, reply);
    // servers(m) is a prefix of servers(n) for m below n, so servers(32) is exactly what the cut
    // keeps.
    const std::string kept = servers(std::min(n, kMaxBindingServers));
    const std::string call = "StartStunClient " + kept + " cea 70000 172.16.50.1";
    // Counted before the run, because calls accumulate across iterations.
    const size_t calls = cloud_.CallCount(call);
    auto capture = std::make_unique<testing::LogCapture>();
    SendDeviceAttach();
    const std::string logged = capture->Text();
    capture.reset();
    EXPECT_EQ(dplane::CeaInfo.Get().TlsPubIps, kept);
    EXPECT_EQ(cloud_.CallCount(call), calls + 1);
    EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
    // The cut message appears exactly when n is over the limit, and it names the original count.
    const bool cut = logged.find("binding servers; 32 of them are used") != std::string::npos;
    EXPECT_EQ(cut, n > kMaxBindingServers);
    if (n > kMaxBindingServers) {
      EXPECT_NE(logged.find("lists " + std::to_string(n) + " binding servers"), std::string::npos);
    }
  }
  // An entry longer than an address's text is left out, the others stay in order.
  const struct {
    // A 1 MiB entry in the middle is dropped; a 46-character entry alone leaves an empty list; a
    // 45-character entry and an empty entry are both kept as they are.
    std::string tls, kept;
  } texts[] = {
      {"192.0.2.3," + std::string(1 << 20, '1') + ",192.0.2.4", "192.0.2.3,192.0.2.4"},
      {std::string(46, '7'), ""},
      {std::string(45, '7') + ",,192.0.2.4", std::string(45, '7') + ",,192.0.2.4"},
  };
  for (const auto& t : texts) {
    size_t listed = 0, used = 0;
    EXPECT_TRUE(BoundedBindingServers(t.tls, &listed, &used) == t.kept) << t.kept;
    // listed is the comma count plus one, so dropped and empty entries are counted alike.
    EXPECT_EQ(listed, static_cast<size_t>(std::count(t.tls.begin(), t.tls.end(), ',')) + 1);
  }
}

// Reply bodies of the registration and of the device events go to the log masked and cut, as
// every other cloud body: a reply may echo the record with its session fields, or run to
// megabytes.
TEST_F(AttachTest, ReplyBodiesAreLoggedMaskedAndCut) {
  // Two session values that must not appear in any logged or printed line.
  const std::string secrets[] = {"at-hash-9f1c77e2", "sess-51d0c3aa"};
  DevProfile.Update([&](HwSwInv& r) {
    r.AtHash = secrets[0];
    r.SessionId = secrets[1];
  });
  // A body of about 1 MiB that echoes both secrets; it is used both as an extra member of the
  // registration reply and as the device-event reply.
  const std::string echo = R"({"atHash":")" + secrets[0] + R"(","sessionId":")" + secrets[1] + R"(","trace":")" +
                           std::string(1 << 20, 'x') + R"("})";
  HappyCloud();
  std::string reg = RegReply("70000", "172.16.50.1");
  reg.insert(reg.size() - 1, R"(,"echo":)" + echo);
  // The attributes are printed on standard output, which the service manager keeps too.
  reg.insert(reg.find(R"("insptsasIntrntTrfc")"), R"("trace":")" + std::string(1 << 20, 'y') + R"(",)");
  cloud_.OnStatic("/ceasvc/register", 200, reg);
  cloud_.OnStatic("/ceasvc/device-event", 200, echo);
  auto capture = std::make_unique<testing::LogCapture>();
  ::testing::internal::CaptureStdout();
  SendDeviceAttach();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(util::ConnectivityState.Get(), "Connected");
  SendDeviceDetach();
  const std::string logged = capture->Text() + printed;
  capture.reset();
  // The registration reply is logged, beginning with its node id.
  EXPECT_NE(logged.find(R"(data={\"dp\":{\"nodeId\":\"70000\")"), std::string::npos) << logged.substr(0, 2000);
  // The echoed secrets show up masked as "****".
  EXPECT_NE(logged.find(R"(body={\"atHash\":\"****\",\"sessionId\":\"****\")"), std::string::npos);
  for (const auto& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  // Every captured line, from the log or stdout, stays under 9 KiB despite the megabyte bodies.
  for (size_t pos = 0, nl; (nl = logged.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_LT(nl - pos, 9u * 1024) << logged.substr(pos, 200);
}

// A refusal that is no JSON may still name the session token: no line shows it.
TEST_F(AttachTest, RegistrationRefusalNamingTheTokenNeverShowsIt) {
  // A non-JSON 500 whose text contains the fixture's session token.
  cloud_.OnStatic("/ceasvc/register", 500, "<html>registration refused for session tok-secret-123</html>");
  auto capture = std::make_unique<testing::LogCapture>();
  ::testing::internal::CaptureStdout();
  SendDeviceAttach();
  const std::string logged = capture->Text() + ::testing::internal::GetCapturedStdout();
  capture.reset();
  EXPECT_TRUE(HasMessage("Device Registration failed"));
  // The token is masked inside the logged body and appears nowhere else.
  EXPECT_NE(logged.find("refused for session ****"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok-secret-123"), std::string::npos) << logged;
}

// Host name, model and serial number are bytes from the OS, not always UTF-8: the record
// printed before the registration shows them with U+FFFD, and the registration goes on.
TEST_F(AttachTest, DeviceTextThatIsNotUtf8IsReplaced) {
  // The invalid bytes are 0xff and 0xfe, a truncated two-byte sequence, and a lone continuation
  // byte.
  DevProfile.Update([&](HwSwInv& r) {
    r.HostName = "mac\xff\xfe-1";
    r.Model = "Book\xc3";  // a character cut short
    r.SerialNumber = "C02\x80";
  });
  HappyCloud();
  ::testing::internal::CaptureStdout();
  SendDeviceAttach();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  // Each invalid byte becomes U+FFFD (EF BF BD) in the printed bean.
  EXPECT_NE(printed.find("\"hostName\":\"mac\xEF\xBF\xBD\xEF\xBF\xBD-1\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"model\":\"Book\xEF\xBF\xBD\""), std::string::npos) << printed;
  auto reqs = cloud_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The request body actually sent carries the replaced text as well.
  auto sent = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(sent["serialNo"], "C02\xEF\xBF\xBD");
}

TEST_F(AttachTest, RegistrationFailuresLeaveNothingBehind) {
  // "null body" decodes with an empty node id and "n-5" fails parsing, both raising
  // mgmtMissingNodeID. "not JSON" and "node id as number" fail decoding and raise no extra
  // counter. The 100001-character id is over the 20-character limit.
  struct Case {
    const char* name;
    std::function<util::HttpResult()> reply;
    int extraCounter;  // raised besides 17; -1 for none
  } cases[] = {
      {"no reply", [] { return NoReply(); }, dplanemgmt::mgmtCDiscoveryFailure},
      {"not JSON", [] { return Reply(502, "<html>bad gateway</html>"); }, -1},
      {"null body", [] { return Reply(200, "null"); }, dplanemgmt::mgmtMissingNodeID},
      {"node id as number", [] { return Reply(200, R"({"dp":{"nodeId":5}})"); }, -1},
      {"node id not decimal", [] { return Reply(200, RegReply("n-5")); }, dplanemgmt::mgmtMissingNodeID},
      // Goes back in every heartbeat's address and the attach: no longer than an int64's text.
      {"node id of leading zeros", [] { return Reply(200, RegReply(std::string(100000, '0') + "5")); },
       dplanemgmt::mgmtMissingNodeID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dplanemgmt::ClearCounters();
    // The handler captures c by reference and is replaced each iteration before the worker runs.
    cloud_.On("/ceasvc/register", [&](const FakeReq&) { return c.reply(); });
    SendDeviceAttach();
    EXPECT_EQ(Cntr(dplanemgmt::mgmtCEARegistrationFailure), 1u);
    if (c.extraCounter >= 0) {
      EXPECT_EQ(Cntr(c.extraCounter), 1u);
    }
    EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
    EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
    EXPECT_TRUE(HasMessage("Device Registration failed"));
    EXPECT_EQ(cloud_.CallCount("CreateTunTap"), 0u);
    EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 0u);
    EXPECT_EQ(cloud_.Count("/ceasvc/device-event"), 0u);
  }
}

// Usable addresses include shared, link-local and the top of unicast space. Anything that is not a
// plain dotted quad is "not an IPv4 address": a prefix length, a leading space, a zero-padded
// octet and bytes after a NUL all count.
TEST(TunAddressTest, UsableOnATun) {
  const std::vector<std::string> host = {"192.168.1.20", "10.0.0.5"};
  struct Case {
    std::string tep;
    const char* why;  // "" when usable
  } cases[] = {
      {"172.16.50.1", ""},
      {"100.64.0.2", ""},
      {"169.254.7.7", ""},
      {"223.255.255.254", ""},
      {"999.1.1.1", "not an IPv4 address"},
      {"", "not an IPv4 address"},
      {"::1", "not an IPv4 address"},
      {"2001:db8::1", "not an IPv4 address"},
      {"x/24", "not an IPv4 address"},
      {"172.16.50.1/24", "not an IPv4 address"},
      {" 172.16.50.1", "not an IPv4 address"},
      {"172.16.050.1", "not an IPv4 address"},
      {"172.16.50", "not an IPv4 address"},
      {std::string(300, '1'), "not an IPv4 address"},
      {std::string("172.16.50.1\0\0\0\1", 15), "not an IPv4 address"},  // bytes after a NUL
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},
      {"127.9.9.9", "loopback"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.255", "multicast"},
      {"240.0.0.1", "reserved"},
      {"255.255.255.255", "broadcast"},
      {"192.168.1.20", "one of the host's own addresses"},
      {"10.0.0.5", "one of the host's own addresses"},
  };
  for (const auto& c : cases) {
    std::string why;
    // An empty why means usable, so !*c.why is the expected result.
    EXPECT_EQ(UsableTunAddress(c.tep, host, &why), !*c.why) << c.tep;
    EXPECT_EQ(why, c.why) << c.tep;
  }
}

// A refused tunnel address ends the login as a refused node id does, and the status keeps
// nothing of the session before.
TEST_F(AttachTest, UnusableTunnelAddressRefusesTheRegistration) {
  // A good attach runs first, so each refused registration below must clear an existing node id
  // and tunnel address.
  HappyCloud();
  SendDeviceAttach();
  ASSERT_EQ(dplane::CeaInfo.Get().NodeId, "70000");
  Quiesce();
  // Malformed, unspecified, empty, IPv6, prefixed, loopback, and one of the host's own addresses.
  for (std::string tep : {"999.1.1.1", "0.0.0.0", "", "::1", "x/24", "127.0.0.1", "192.168.1.20"}) {
    SCOPED_TRACE(tep);
    dplanemgmt::ClearCounters();
    cloud_.OnStatic("/ceasvc/register", 200, RegReply("71", tep));
    // Counted before the run, since the first attach already made a TUN and sent heartbeats.
    const size_t tuns = cloud_.CallCount("CreateTunTap");
    const size_t beats = cloud_.Count("/ceasvc/heartbeat");
    SendDeviceAttach();
    EXPECT_EQ(Cntr(dplanemgmt::mgmtCEARegistrationFailure), 1u);
    EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
    EXPECT_EQ(cloud_.CallCount("CreateTunTap"), tuns);
    EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), beats);
    const dplane::ceaGlobalInfoData info = dplane::CeaInfo.Get();
    EXPECT_EQ(info.NodeId, "");
    EXPECT_EQ(info.TepIp, "");
    EXPECT_EQ(info.INodeId, 0);
    EXPECT_EQ(DevProfile.Core().NodeId, "");
  }
}

// A reply with status 500 that decodes and holds a node id is a registration like any other.
TEST_F(AttachTest, RegistrationStatusDecidesNothing) {
  HappyCloud();
  // RegisterCEA checks only transport success, never the status code.
  cloud_.OnStatic("/ceasvc/register", 500, RegReply("9"));
  SendDeviceAttach();
  EXPECT_EQ(util::ConnectivityState.Get(), "Connected");
  EXPECT_EQ(dplane::CeaInfo.Get().NodeId, "9");
}

// A reply without the session's two switches (or with one that is not a boolean) is refused
// before anything of the session is built: no TUN, host routes or binding client stay behind.
TEST_F(AttachTest, RegistrationWithoutItsSwitchesBuildsNothing) {
  HappyCloud();
  // No otherAttrs at all, only dynamicEncryption, and dynamicEncryption given as a string.
  const char* replies[] = {
      R"({"dp":{"nodeId":"3","tepIP":"172.16.50.1"},"tls":"192.0.2.3"})",
      R"({"dp":{"nodeId":"3","tepIP":"172.16.50.1","otherAttrs":{"dynamicEncryption":true}},"tls":"192.0.2.3"})",
      R"({"dp":{"nodeId":"3","tepIP":"172.16.50.1","otherAttrs":{"insptsasIntrntTrfc":false,)"
      R"("dynamicEncryption":"true"}},"tls":"192.0.2.3"})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    dplanemgmt::ClearCounters();
    util::ClearMessages();
    cloud_.OnStatic("/ceasvc/register", 200, reply);
    const size_t before = cloud_.Calls().size();
    SendDeviceAttach();
    const std::vector<std::string> calls = cloud_.Calls();
    // Only the geolocation reset runs: RegisterCEA refuses before pinning routes, making the TUN
    // or starting the binding client.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<std::string>{"ReinitGeoLocAtLogin"}));
    EXPECT_TRUE(HasMessage("Device Registration failed"));
    // The refusal is an error caught inside RegisterCEA; no exception reaches the worker's guard.
    EXPECT_FALSE(HasMessage("Post login actions failed"));
    EXPECT_EQ(Cntr(dplanemgmt::mgmtCEARegistrationFailure), 1u);
    EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
    EXPECT_EQ(dplane::CeaInfo.Get().TepIp, "");
    EXPECT_EQ(cloud_.Count("/ceasvc/heartbeat"), 0u);
    EXPECT_EQ(cloud_.Count("/ceasvc/device-event"), 0u);
    EXPECT_FALSE(IpChangeTracker() && IpChangeTracker()->Active());
  }
}

TEST_F(AttachTest, AttachNotAcceptedKeepsHeartbeatRunning) {
  // Any status but 200 counts as not accepted, another 2xx included.
  for (int status : {201, 500}) {
    SCOPED_TRACE(status);
    HappyCloud();
    cloud_.OnStatic("/ceasvc/device-event", status, "");
    dplanemgmt::ClearCounters();
    SendDeviceAttach();
    EXPECT_EQ(util::ConnectivityState.Get(), "");
    EXPECT_EQ(Cntr(dplanemgmt::mgmtDeviceAttachSent), 0u);
    EXPECT_FALSE(util::CeaIsLoggedIn);
    EXPECT_FALSE(HasMessage("Device attach successful"));
    EXPECT_TRUE(HbTracker()->Active());
    // OsSpecificConfig still runs when the attach is not accepted.
    EXPECT_EQ(os_.Count("OsSpecificConfig"), 1u);
    Quiesce();
    os_.ClearCalls();
  }
}

// A 401 to the first heartbeat ends the session: the worker stops after the clean-up.
TEST_F(AttachTest, UnauthorizedFirstHeartbeatEndsTheWorker) {
  HappyCloud();
  // Every heartbeat is refused with 401.
  cloud_.OnStatic("/ceasvc/heartbeat", 401, "");
  SendDeviceAttach();
  // The worker's check after starting heartbeats stops it before the attach post.
  EXPECT_EQ(cloud_.Count("/ceasvc/device-event"), 0u);
  EXPECT_FALSE(IpChangeTracker() && IpChangeTracker()->Active());
  EXPECT_FALSE(HbTracker()->Active());
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  // The TUN made during registration is removed exactly once.
  EXPECT_EQ(cloud_.CallCount("DeleteTunTap"), 1u);
}

// A logout while the attach is posted: whatever the cloud answers, the session stays ended.
TEST_F(AttachTest, LogoutDuringAttachPostKeepsTheSessionEnded) {
  HappyCloud();
  // Runs the logout clean-up while the attach request is in flight; the test expects it to return
  // an empty string.
  cloud_.On("/ceasvc/device-event", [](const FakeReq&) {
    EXPECT_EQ(CleanUpAfterLogout(), "");
    return Reply(200, "");
  });
  SendDeviceAttach();
  // The Cancelled check after the post returns before the 200 branch, so none of the login
  // bookkeeping happens.
  EXPECT_EQ(util::ConnectivityState.Get(), "Disconnected");
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  EXPECT_FALSE(util::CeaIsLoggedIn);
  EXPECT_EQ(Cntr(dplanemgmt::mgmtDeviceAttachSent), 0u);
  EXPECT_FALSE(HasMessage("Device attach successful"));
}

TEST_F(AttachTest, OneWorkerAtATime) {
  HappyCloud();
  // Holds the first worker inside its registration request until the gate opens.
  testing::Gate gate;
  cloud_.On("/ceasvc/register", [&gate](const FakeReq&) {
    gate.Wait();
    return Reply(200, RegReply());
  });
  ASSERT_TRUE(StartSendDeviceAttach());
  // Waits until the first worker is inside the registration, so the slot is certainly taken.
  ASSERT_TRUE(Eventually([&] { return cloud_.Count("/ceasvc/register") == 1; }));
  EXPECT_FALSE(StartSendDeviceAttach());
  SendDeviceAttach();  // refused too, returns at once
  gate.Open();
  // Once the gate opens, the one worker finishes and frees the slot.
  ASSERT_TRUE(WaitPostLoginWorker(util::testing::kWaitLimit));
  // Exactly one of each, so the refused starts sent nothing.
  EXPECT_EQ(cloud_.Count("/ceasvc/register"), 1u);
  EXPECT_EQ(cloud_.Count("/ceasvc/device-event"), 1u);
}

TEST_F(AttachTest, V6SwitchedOffUntilItWorksOnce) {
  HappyCloud();
  // An earlier test of this process may have switched it off already.
  if (!V6Disabled()) {
    // The first attempt fails, so the flag stays false and the next attach calls DisableV6 again.
    os_.SetDisableV6Result(false);
    SendDeviceAttach();
    Quiesce();
    EXPECT_EQ(os_.Count("DisableV6"), 1u);
    os_.SetDisableV6Result(true);
    SendDeviceAttach();
    Quiesce();
    EXPECT_EQ(os_.Count("DisableV6"), 2u);
  }
  // After a successful attempt, no further call is made.
  ASSERT_TRUE(V6Disabled());
  const size_t n = os_.Count("DisableV6");
  SendDeviceAttach();
  EXPECT_EQ(os_.Count("DisableV6"), n);
}

// Detach with a 200 and with a 404.
TEST_F(AttachTest, DetachIsCountedWhateverTheReply) {
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    util::ClearMessages();
    dplanemgmt::ClearCounters();
    cloud_.OnStatic("/ceasvc/device-event", status, "");
    SendDeviceDetach();
    auto body = nlohmann::json::parse(cloud_.Requests("/ceasvc/device-event").back().body);
    EXPECT_EQ(body["eventOpType"], "Logout");
    // The detach time is the fake clock truncated to whole seconds.
    EXPECT_EQ(body["detachTime"], testing::FakeNowMs() / 1000 * 1000);
    EXPECT_EQ(Cntr(dplanemgmt::MgmtDeviceDetachSent), 1u);
    EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
    // Only the success message depends on the status.
    EXPECT_EQ(HasMessage("Device detach successful"), status == 200);
  }
}

TEST_F(AttachTest, LogoutBookkeepingClearsTheSessionFields) {
  UpdateSessionMgmtForLogin();
  EXPECT_TRUE(util::CeaIsLoggedIn);
  UpdateSessionMgmtForLogout();
  EXPECT_FALSE(util::CeaIsLoggedIn);
  HwSwInv r = DevProfile.Core();
  EXPECT_EQ(r.AtHash, "");
  EXPECT_EQ(r.SessionId, "");
  // DetachTime is the logout time in whole seconds.
  EXPECT_EQ(r.DetachTime, testing::FakeNowMs() / 1000 * 1000);
  EXPECT_FALSE(util::GetAppProperty("Logout").empty());
  EXPECT_FALSE(util::GetAppProperty("Login").empty());  // the last attach stays
  EXPECT_EQ(dplanemgmt::LoginInfoRest.LoginState(), "Logout");
  EXPECT_EQ(Cntr(dplanemgmt::MgmtCEAIsLoggedIn), 1u);
  EXPECT_EQ(Cntr(dplanemgmt::MgmtCEAIsLoggedOut), 1u);
}

}  // namespace
}  // namespace device
