// The fake cloud's own checks: what it accepts and refuses, its scripted heartbeat
// replies, its login page, its admin interface and the program.
#include "fakecloud.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/device/attach.h"
#include "common/device/inventory.h"
#include "util/cloud.h"
#include "util/testutil.h"
#include "util/utils.h"

namespace fakecloud {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A request handed straight to the platform's handler.
struct Call {
  // The defaults make a POST with a JSON body and session "tok". Braced Calls fill the fields in
  // declaration order, so a fifth element of "" leaves out the SESHASH header and a sixth ""
  // leaves out Content-Type.
  std::string method = "POST";
  std::string path;
  std::string query;
  std::string body;
  std::string ses = "tok";
  std::string contentType = "application/json";
};

// Builds a request that looks as if it came over TLS from loopback to host cloud.test:8443, runs
// it through Platform::Handle, and returns the writer holding the status and body. An empty
// session or content type drops that header entirely, which is how the cases send requests with no
// session.
common::ResponseWriter Do(Platform& p, const Call& c) {
  common::Request r;
  r.method = c.method;
  r.path = c.path;
  r.rawQuery = c.query;
  r.body = c.body;
  r.remoteAddr = "127.0.0.1:40000";
  r.tls = true;
  r.header.Set("Host", "cloud.test:8443");
  if (!c.ses.empty()) r.header.Set("SESHASH", c.ses);
  if (!c.contentType.empty()) r.header.Set("Content-Type", c.contentType);
  common::ResponseWriter w;
  p.Handle(w, r);
  return w;
}

// A registration body whose keys are in the order the checks require, with tenantId "1" and an
// empty location. Cases change copies of it: insert(1, ...) adds a key right after the opening
// brace, and replace(10, 1, "<") swaps the M of "model":"M" at index 10 for a raw "<".
const char* kReg = R"({"model":"M","serialNo":"S","hostName":"h","version":"1.2.0","tenantId":"1","location":{},)"
                   R"("resourceType":"CEA","locType":"Remote"})";

device::HwSwInv Attach() {
  device::HwSwInv r;
  r.CeaUuid = r.RmDeviceUid = r.SerialNumber = "u-1";
  r.ClassType = "IT";
  r.DeviceClass = "darwin";
  r.DiscoveredBy = "CEA";
  r.EventOpType = "Login";
  r.NodeId = "4711";
  r.AttachTime = 1700000000000;
  r.IpV4s = {"100.64.0.2"};
  r.AtHash = "tok";
  return r;
}

// The attach record changed by f, encoded as the agent encodes it.
template <typename F>
std::string AttachWith(F f) {
  // Starting from Attach() means each case differs from an accepted record in exactly the field
  // that f changes.
  device::HwSwInv r = Attach();
  f(r);
  return device::EncodeHwSwInv(r);
}

// A single Platform serves every case in list order, so its state carries from one case to the
// next. The accepted sign-out does not end the session: the later "detach" case still succeeds
// with "tok".
TEST(FakeCloudChecks, RequestsAcceptedAndRefused) {
  Platform p(nullptr);
  // Registration comes first; without it, a heartbeat for node 4711 is refused as "never
  // registered".
  ASSERT_EQ(Do(p, {"POST", "/ceasvc/register", "", kReg}).status(), 200);
  std::string attach = device::EncodeHwSwInv(Attach());
  // The malware record adds a DNS query and a detection time; the case that posts the plain attach
  // record to the malware path is refused for "detection time".
  device::HwSwInv mw = Attach();
  mw.MalwareEv.DnsQuery = "bad.example";
  mw.MalwareEv.DetectedTime = 1700000001000;

  struct Case {
    const char* name;
    Call call;
    int status;
    const char* violation;  // part of the recorded violation; "" for none
  };
  const std::vector<Case> cases = {
      {"heartbeat", {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum":"7"})"}, 200, ""},
      {"scale-test heartbeat",
       {"PUT", "/ceasvc/scaletest/heartbeat", "nodeId=4711&seqNum=8", R"({"seqNum":"8"})"},
       200,
       ""},
      {"attach", {"POST", "/ceasvc/device-event", "", attach}, 200, ""},
      {"malware event", {"POST", "/ceasvc/device-mw-event", "", device::EncodeHwSwInv(mw)}, 200, ""},
      {"sign-out", {"POST", "/ceasvc/cea-signout", "", R"({"accountId":"a","sesHash":"tok"})"}, 200, ""},
      {"sign-out without session", {"POST", "/ceasvc/cea-signout", "", R"({"accountId":"a"})", ""}, 200, ""},
      {"heartbeat by POST",
       {"POST", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum":"7"})"},
       400,
       "method POST, want PUT"},
      {"heartbeat seqNum as number",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum":7})"},
       400,
       "body must be"},
      {"heartbeat seqNum differs",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum":"8"})"},
       400,
       "body must be"},
      {"heartbeat unknown node",
       {"PUT", "/ceasvc/heartbeat", "nodeId=1&seqNum=7", R"({"seqNum":"7"})"},
       400,
       "never registered"},
      {"heartbeat extra query key",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7&x=1", R"({"seqNum":"7"})"},
       400,
       "query must be"},
      {"heartbeat without session",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum":"7"})", ""},
       400,
       "no SESHASH"},
      {"register as text/plain", {"POST", "/ceasvc/register", "", kReg, "tok", "text/plain"}, 400, "Content-Type"},
      {"register without location",
       {"POST", "/ceasvc/register", "",
        R"({"serialNo":"S","hostName":"h","version":"1.2.0","tenantId":"1","resourceType":"CEA","locType":"Remote"})"},
       400,
       "location is missing"},
      {"register with an empty text",
       {"POST", "/ceasvc/register", "",
        R"({"model":"","serialNo":"S","hostName":"h","version":"1.2.0","tenantId":"1","location":{},)"
        R"("resourceType":"CEA","locType":"Remote"})"},
       400,
       "registration.model is empty"},
      {"register with a wrong tenant",
       {"POST", "/ceasvc/register", "",
        R"({"serialNo":"S","hostName":"h","version":"1.2.0","tenantId":"2","location":{},)"
        R"("resourceType":"CEA","locType":"Remote"})"},
       400,
       "tenantId"},
      {"attach with a zero time",
       {"POST", "/ceasvc/device-event", "", std::string(attach).insert(1, R"("detachTime":0,)")},
       400,
       "detachTime is zero"},
      {"attach with an unknown key",
       {"POST", "/ceasvc/device-event", "", std::string(attach).insert(1, R"("x":"y",)")},
       400,
       "unknown key"},
      {"attach without malwareEv",
       {"POST", "/ceasvc/device-event", "", attach.substr(0, attach.find(",\"malwareEv")) + "}"},
       400,
       "malwareEv is missing"},
      {"malware event without an event", {"POST", "/ceasvc/device-mw-event", "", attach}, 400, "detection time"},
      {"sign-out with another hash", {"POST", "/ceasvc/cea-signout", "", R"({"sesHash":"other"})"}, 400, "differs"},
      {"body not JSON", {"POST", "/ceasvc/device-event", "", "{"}, 400, "not JSON"},
      // Exact request shapes: key order, compact encoding, query, fixed and left-out members.
      {"heartbeat query in the other order",
       {"PUT", "/ceasvc/heartbeat", "seqNum=7&nodeId=4711", R"({"seqNum":"7"})"},
       400,
       "query must read"},
      {"heartbeat seqNum with a leading zero",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=07", R"({"seqNum":"07"})"},
       400,
       "positive decimal"},
      {"heartbeat body not compact",
       {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=7", R"({"seqNum": "7"})"},
       400,
       "not compact"},
      {"register sends a node id",
       {"POST", "/ceasvc/register", "", std::string(kReg).insert(1, R"("nodeId":"1",)")},
       400,
       "registration.nodeId must not be sent"},
      {"register keys out of order",
       {"POST", "/ceasvc/register", "",
        R"({"serialNo":"S","model":"M","hostName":"h","version":"1.2.0","tenantId":"1","location":{},)"
        R"("resourceType":"CEA","locType":"Remote"})"},
       400,
       "registration.model is out of order"},
      {"register location keys out of order",
       {"POST", "/ceasvc/register", "",
        R"({"serialNo":"S","hostName":"h","version":"1.2.0","tenantId":"1","location":{"city":"c","latitude":"1"},)"
        R"("resourceType":"CEA","locType":"Remote"})"},
       400,
       "registration.location.latitude is out of order"},
      {"register with a raw <",
       {"POST", "/ceasvc/register", "", std::string(kReg).replace(10, 1, "<")},
       400,
       "raw \"<\""},
      {"register with a query", {"POST", "/ceasvc/register", "x=1", kReg}, 400, "unexpected query"},
      {"attach keys out of order",
       {"POST", "/ceasvc/device-event", "", std::string(attach).insert(attach.find(",\"malwareEv"), R"(,"city":"c")")},
       400,
       "record.city is out of order"},
      {"attach malwareEv keys out of order",
       {"POST", "/ceasvc/device-event", "",
        attach.substr(0, attach.find("\"malwareEv\"")) +
            R"("malwareEv":{"malwaretype":"","malwarednsquery":"","malwareclassifieddate":"","malwareidentfier":"",)"
            R"("detectedtime":0,"isitavirus":false,"virusname":"","infectedfilename":""}})"},
       400,
       "malwareEv.malwaretype is out of order"},
      {"attach pretty-printed",
       {"POST", "/ceasvc/device-event", "", nlohmann::ordered_json::parse(attach).dump(1)},
       400,
       "not compact"},
      {"attach without attach time",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.AttachTime = 0; })},
       400,
       "without attachTime"},
      {"attach time not a whole second",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.AttachTime += 1; })},
       400,
       "attachTime is not a whole second"},
      {"attach with a detach time",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.DetachTime = 1700000005000; })},
       400,
       "attach with a detachTime"},
      {"attach with another address than the tunnel's",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.IpV4s = {"192.0.2.10"}; })},
       400,
       "ipV4s is not the one tunnel address"},
      {"attach with the tunnel address and another",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) {
          r.IpV4s = {"100.64.0.2", "192.0.2.10"};
        })},
       400,
       "ipV4s is not the one tunnel address"},
      {"attach without session hash in the record",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.AtHash = ""; })},
       400,
       "attach without atHash"},
      {"attach with a masked session hash",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.AtHash = "t***"; })},
       400,
       "atHash differs"},
      {"detach without detach time",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) { r.EventOpType = "Logout"; })},
       400,
       "detach without detachTime"},
      {"detach",
       {"POST", "/ceasvc/device-event", "", AttachWith([](device::HwSwInv& r) {
          // Logout together with a detach time is the accepted detach; the case just above sends
          // Logout without DetachTime and is refused.
          r.EventOpType = "Logout";
          r.DetachTime = 1700000100000;
        })},
       200,
       ""},
      {"sign-out keys out of order",
       {"POST", "/ceasvc/cea-signout", "", R"({"sesHash":"tok","accountId":"a"})"},
       400,
       "sign-out.accountId is out of order"},
      {"sign-out with a header but no hash in the body",
       {"POST", "/ceasvc/cea-signout", "", R"({"accountId":"a"})"},
       400,
       "differs"},
      {"sign-out with a hash but no header",
       {"POST", "/ceasvc/cea-signout", "", R"({"sesHash":"tok"})", ""},
       400,
       "differs"},
      {"unknown operation", {"POST", "/ceasvc/nothing", "", "{}"}, 400, "no such operation"},
  };
  // Each call is checked against the last entry of Requests(), so Handle must record every
  // request, accepted or refused, before the next case runs.
  for (const auto& c : cases) {
    common::ResponseWriter w = Do(p, c.call);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // The violation is read from the request record, not from the response body; the body only
    // appears in failure messages.
    std::string v = p.Requests().back().violation;
    // The first character decides the case: an empty violation means the request must be recorded
    // with an empty violation. Otherwise the expected text only needs to appear somewhere in the
    // recorded one.
    if (*c.violation) {
      EXPECT_NE(v.find(c.violation), std::string::npos) << c.name << ": " << v;
    } else {
      EXPECT_EQ(v, "") << c.name;
    }
  }
  // Every refusal is in the violation list, in order.
  size_t refused = 0;
  // Every case with a violation expects 400, so this count equals the number of refusals. Matching
  // Violations().size() shows that accepted requests add nothing and each refusal adds exactly one
  // entry.
  for (const auto& c : cases) refused += *c.violation ? 1 : 0;
  EXPECT_EQ(p.Violations().size(), refused);
}

// Scripted replies are consumed one per heartbeat, in the order they were pushed. Config and
// ExitRetry replies are prefixed with "seqNum=N>|<", where N is the heartbeat's own number. Status
// and Garbage replies are sent as given, with no prefix.
TEST(FakeCloudChecks, ScriptedHeartbeatReplies) {
  Platform p(nullptr);
  ASSERT_EQ(Do(p, {"POST", "/ceasvc/register", "", kReg}).status(), 200);
  p.PushHeartbeat(HeartbeatReply::Config(R"([{"msgType":12}])"));
  p.PushHeartbeat(HeartbeatReply::ExitRetry());
  p.PushHeartbeat(HeartbeatReply::Status(401, "Unauthorized"));
  p.PushHeartbeat(HeartbeatReply::Status(500));
  p.PushHeartbeat(HeartbeatReply::Garbage("<html>oops"));
  // Delayed changes only when the reply is sent: the sixth heartbeat still reads "seqNum=6>|<[]".
  p.PushHeartbeat(HeartbeatReply::Config("[]").Delayed(20));
  struct Want {
    int status;
    std::string body;
  };
  // Seven heartbeats against six scripted replies: once the queue is empty, the seventh gets the
  // prefix with nothing after it. Status(500) without text sends an empty body.
  const std::vector<Want> want = {{200, R"(seqNum=1>|<[{"msgType":12}])"},
                                  {200, "seqNum=2>|<EXIT_RETRY"},
                                  {401, "Unauthorized"},
                                  {500, ""},
                                  {200, "<html>oops"},
                                  {200, "seqNum=6>|<[]"},
                                  {200, "seqNum=7>|<"}};
  // For heartbeat i the sequence number n = i + 1 goes into both the query and the string body.
  // For i = 0 that is "seqNum=1" and {"seqNum":"1"}, which satisfies the check that the two agree.
  for (size_t i = 0; i < want.size(); ++i) {
    std::string n = std::to_string(i + 1);
    common::ResponseWriter w =
        Do(p, {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=" + n, R"({"seqNum":")" + n + "\"}"});
    EXPECT_EQ(w.status(), want[i].status) << i;
    EXPECT_EQ(w.body(), want[i].body) << i;
  }
  // After the session is revoked, a well-formed heartbeat gets 401.
  p.RevokeSession();
  EXPECT_EQ(Do(p, {"PUT", "/ceasvc/heartbeat", "nodeId=4711&seqNum=9", R"({"seqNum":"9"})"}).status(), 401);
  // Neither the scripted failures nor the 401 after revocation count as violations; only malformed
  // requests do.
  EXPECT_TRUE(p.Violations().empty());
}

// The login page is fetched with no session header and no content type (the last two Call fields
// are empty). It answers with a 302 redirect to the configured callback.
TEST(FakeCloudChecks, LoginPageHandsOutTheSessionItThenExpects) {
  Platform p(nullptr);
  Identity id;
  id.token = "tok-abc";
  id.expEpochSecond = 1900000000;
  id.callback = "http://localhost:9091/auth/login";
  p.SetIdentity(id);
  common::ResponseWriter w = Do(p, {"GET", "/ceasvc/idp/login", "", "", "", ""});
  ASSERT_EQ(w.status(), 302);
  std::string loc = w.header().Get("Location");
  // rfind(prefix, 0) == 0 is a starts-with test.
  ASSERT_EQ(loc.rfind("http://localhost:9091/auth/login?", 0), 0u) << loc;
  common::Values q = common::ParseQuery(loc.substr(loc.find('?') + 1));
  EXPECT_EQ(common::FirstValue(q, "name"), "alice");
  EXPECT_EQ(common::FirstValue(q, "cCpBaseUrl"), "https://cloud.test:8443");
  // DATA carries the identity as JSON, decoded here with util::GzB64ToMap; the token set on the
  // Identity comes back as "id".
  nlohmann::json data = util::GzB64ToMap(common::FirstValue(q, "DATA"));
  EXPECT_EQ(data["id"], "tok-abc");
  EXPECT_EQ(data["email"], "alice@example.com");
  // The expiry is compared as a JSON number, so the double 1900000000.0 matches.
  EXPECT_EQ(data["exp"]["epochSecond"], 1900000000.0);
  EXPECT_FALSE(data["sessionId"].get<std::string>().empty());

  // From now on only that token is the session.
  EXPECT_EQ(Do(p, {"POST", "/ceasvc/register", "", kReg, "tok-abc"}).status(), 200);
  // A different session hash is refused with 400, as a request violation, not with 401.
  EXPECT_EQ(Do(p, {"POST", "/ceasvc/register", "", kReg, "stolen"}).status(), 400);
  // The logout page answers 200 even without a session header.
  EXPECT_EQ(Do(p, {"GET", "/connect/logout", "", "", "", ""}).status(), 200);
}

// The admin lambda calls AdminHandler directly with a chosen peer address, which defaults to
// loopback, so these calls never pass through Handle.
TEST(FakeCloudChecks, AdminScriptsAndReads) {
  Platform p(nullptr);
  auto admin = [&p](const std::string& method, const std::string& path, const std::string& body,
                    const std::string& remote = "127.0.0.1:5000") {
    common::Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.remoteAddr = remote;
    common::ResponseWriter w;
    p.AdminHandler(w, r);
    return w;
  };
  // The admin heartbeat body is an array of replies, each either a config or a status. The answer
  // reports the queue length as JSON with a trailing newline.
  EXPECT_EQ(admin("POST", "/admin/heartbeat", R"([{"config":[{"msgType":4}]},{"status":401}])").body(),
            "{\"pending\":2}\n");
  // The register override sets what the next registration returns: nodeId appears as dp.nodeId and
  // tls is returned unchanged. A heartbeat for node 70000 is then accepted.
  EXPECT_EQ(admin("POST", "/admin/register", R"({"nodeId":"70000","tls":"10.0.0.1,10.0.0.2"})").status(), 200);
  common::ResponseWriter reg = Do(p, {"POST", "/ceasvc/register", "", kReg});
  EXPECT_EQ(json::parse(reg.body())["dp"]["nodeId"], "70000");
  EXPECT_EQ(json::parse(reg.body())["tls"], "10.0.0.1,10.0.0.2");
  EXPECT_EQ(Do(p, {"PUT", "/ceasvc/heartbeat", "nodeId=70000&seqNum=1", R"({"seqNum":"1"})"}).body(),
            R"(seqNum=1>|<[{"msgType":4}])");
  // Two records means the admin calls are not logged: only the registration and the heartbeat
  // appear, in that order.
  json recs = json::parse(admin("GET", "/admin/requests", "").body());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["path"], "/ceasvc/heartbeat");
  EXPECT_EQ(recs[1]["query"], "nodeId=70000&seqNum=1");
  EXPECT_EQ(admin("GET", "/admin/violations", "").body(), "[]\n");
  // A malformed admin body is refused with 400 even from loopback.
  EXPECT_EQ(admin("POST", "/admin/heartbeat", "{", "127.0.0.1:1").status(), 400);
  EXPECT_EQ(admin("GET", "/admin/requests", "", "10.0.0.5:1").status(), 403);
}

// What the agent's encoders make passes the checks: the registration body with and without
// a location, and the device record at attach, detach and malware event.
TEST(FakeCloudChecks, AgentEncodersPass) {
  // CheckEncoding runs on the raw text first, since parsing would lose compactness and escaping.
  // Only a passing text is parsed, and as ordered_json so that CheckRegistrationBody still sees
  // the keys in their sent order.
  auto reg = [](const device::HwSwInv& rec) {
    std::string text = util::EncodePayload(device::ToJson(device::CreateDataPlabeBeanForReg(rec)));
    std::string e = CheckEncoding(text);
    return e.empty() ? CheckRegistrationBody(ojson::parse(text)) : e;
  };
  // The malware flag tells CheckDeviceRecord whether to expect a malware event, which needs a
  // detection time.
  auto event = [](const device::HwSwInv& rec, bool malware) {
    std::string text = device::EncodeHwSwInv(rec);
    std::string e = CheckEncoding(text);
    return e.empty() ? CheckDeviceRecord(ojson::parse(text), malware) : e;
  };
  device::HwSwInv r = Attach();
  r.Model = "NW220-R3";
  r.HostName = "build-host";
  EXPECT_EQ(reg(r), "");
  r.GeoLatitude = "1.5";
  r.City = "Paris";
  // The vendor contains & and <, and the checks refuse a raw "<", so this shows the encoder
  // escapes such characters.
  r.Vendor = "Smith & <Sons>";
  EXPECT_EQ(reg(r), "");
  EXPECT_EQ(event(r, false), "");
  r.EventOpType = "Logout";
  r.DetachTime = 1700000100000;
  EXPECT_EQ(event(r, false), "");
  // Setting a detection time and a virus is what lets the record pass as a malware event.
  r.MalwareEv.IsItAVirus = true;
  r.MalwareEv.VirusName = "Eicar";
  r.MalwareEv.DetectedTime = 1700000200000;
  EXPECT_EQ(event(r, true), "");

  // Every key of the record at once, in the order the cloud reads them.
  device::HwSwInv full = r;
  // Every optional field is filled, so each key of the record is checked for presence and order at
  // once.
  full.AccountId = "alice";
  full.GeoLongitude = "2.5";
  full.Country = "FR";
  full.State = "IDF";
  full.VendorClass = "V M";
  full.RmDevicePlatform = "p";
  full.RmPlatformVersion = "1";
  full.RmDeviceType = "t";
  full.RmPublicIp = "203.0.113.9";
  full.Mac = "aa.bb.cc.dd.ee.ff";
  full.Os = "os";
  full.IpV6s = {"fd00::2/64"};
  full.Subnet = "100.64.0.0/10";
  full.AtHash = "tok";
  full.SessionId = "s";
  EXPECT_EQ(event(full, true), "");
}

// The agent's own client over TLS, trusting the test CA.
TEST(FakeCloudTls, AgentClientRegistersAndBeats) {
  // The variable must be set before the agent's client makes its first call, so the client trusts
  // the test CA's certificate.
  cloudfake::TestCa ca;
  ::setenv("CEA_EXTRA_CA_FILE", ca.caFile().c_str(), 1);
  // Passing the CA makes the platform serve TLS; Start returns an empty string on success.
  Platform p(&ca);
  ASSERT_EQ(p.Start(), "");
  // kReg is parsed as ordered_json so its key order survives, since the checks refuse keys out of
  // order; the one-key heartbeat body below can use plain json.
  util::HttpResult r = util::PostData(p.BaseUrl() + "/ceasvc/register", "tok", ojson::parse(kReg));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.resp.StatusCode, 200);
  p.PushHeartbeat(HeartbeatReply::ExitRetry());
  r = util::PutData(p.BaseUrl() + "/ceasvc/heartbeat?nodeId=4711&seqNum=1", "tok", json{{"seqNum", "1"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "seqNum=1>|<EXIT_RETRY");
  // The record is sent through device::ToJson and the client, not EncodeHwSwInv, and still passes
  // the checks.
  r = util::PostData(p.BaseUrl() + "/ceasvc/device-event", "tok", device::ToJson(Attach()));
  EXPECT_EQ(r.resp.StatusCode, 200);
  // gtest evaluates the streamed message only when the expectation fails, so front() is called
  // only when the list is not empty.
  EXPECT_TRUE(p.Violations().empty()) << p.Violations().front();
  p.Stop();
  ::unsetenv("CEA_EXTRA_CA_FILE");
}

// The program: ready line, CA file, admin port and its record file.
TEST(FakeCloudProgram, ServesUntilSigterm) {
  // The test runs the built program only when FAKECLOUD_BIN names it; otherwise it is skipped.
  const char* bin = std::getenv("FAKECLOUD_BIN");
  if (!bin) GTEST_SKIP() << "FAKECLOUD_BIN not set";
  ASSERT_EQ(::access(bin, X_OK), 0) << bin << " is not built";
  util::testing::TempDir dir;
  std::string ca = dir.path() + "/ca.pem", rec = dir.path() + "/requests.jsonl";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child's stdout becomes the pipe's write end. If execl fails, _exit(127) ends the child
  // without output, so the parent's fgets returns null and the test fails there.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(bin, bin, "--listen", "127.0.0.1", "--ca-out", ca.c_str(), "--record", rec.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closed its copy of the write end, so the pipe reaches end of file once the child
  // exits.
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {0};
  ASSERT_NE(::fgets(line, sizeof line, f), nullptr);
  std::string ready = line;
  // The READY line is the first thing the program prints, and the test waits for it before any
  // request.
  ASSERT_EQ(ready.rfind("READY base=https://localhost:", 0), 0u) << ready;
  std::string base = ready.substr(11, ready.find(' ', 11) - 11);
  std::string adminUrl = ready.substr(ready.find("admin=") + 6);
  // The admin URL is the last field, so only the trailing newline needs trimming.
  adminUrl.erase(adminUrl.find_last_not_of("\n") + 1);

  ::setenv("CEA_EXTRA_CA_FILE", ca.c_str(), 1);
  util::HttpResult r = util::PostData(base + "/ceasvc/register", "tok", ojson::parse(kReg));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.resp.StatusCode, 200);
  // A single object instead of an array queues one reply; the admin request carries no session.
  r = util::PostData(adminUrl + "/admin/heartbeat", "", json{{"status", 500}});
  EXPECT_EQ(r.body, "{\"pending\":1}\n");
  r = util::PutData(base + "/ceasvc/heartbeat?nodeId=4711&seqNum=3", "tok", json{{"seqNum", "3"}});
  EXPECT_EQ(r.resp.StatusCode, 500);
  ::unsetenv("CEA_EXTRA_CA_FILE");

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::fclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The record file holds one JSON object per line: the registration first, then the heartbeat
  // with its scripted status 500. The admin call does not appear in it.
  std::ifstream in(rec);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(json::parse(l1)["path"], "/ceasvc/register");
  EXPECT_EQ(json::parse(l2)["status"], 500);
}

}  // namespace
}  // namespace fakecloud
