/*
 * Serves the cloud platform's endpoints over HTTP or HTTPS, checks each request from the client
 * against strict rules and answers from scripted replies. Handle strips the "/ceasvc/" or
 * "/ceasvc/scaletest/" prefix and Dispatch picks a handler. Each handler fills a violation text,
 * and any violation turns the answer into a 400 carrying that text. Every request is recorded with
 * its status and violation in a bounded list, and optionally appended to a JSON-lines file.
 * Registration stores nodeId/tepIP pairs that later heartbeats and attaches must match, and the
 * login page sets the token SESHASH must carry. AdminHandler lets loopback scripts queue replies
 * and read what was recorded.
 */
#include "fakecloud.h"

#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "util/codec_testutil.h"

namespace fakecloud {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each byte becomes two lower-case hex digits, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Keeps only letters, digits and "-_.~", and percent-encodes every other byte, a blank included,
// as "%20". Example: "a b/c" becomes "a%20b%2Fc".
std::string QueryEscape(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

// Accepts 1 to 19 ASCII digits and nothing else, so signs, blanks and an empty text are refused.
bool IsDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

enum class Kind { Text, Int, TextList, Object, Bool, Absent };

using OrderedKeys = std::vector<std::pair<std::string, Kind>>;

// A body's keys, in the order they must come: each has its kind; an empty text, zero or
// empty list must be left out; an Absent key must not be sent at all.
std::string CheckKeys(const ojson& body, const OrderedKeys& keys, const std::string& where) {
  // Only keys that are present are checked; callers test the required ones themselves. The first
  // problem found is returned, and an empty text means the body passed.
  if (!body.is_object()) return where + " is not a JSON object";
  size_t last = 0;
  bool first = true;
  for (auto it = body.begin(); it != body.end(); ++it) {
    auto k = std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.first == it.key(); });
    if (k == keys.end()) return where + ": unknown key \"" + it.key() + "\"";
    const ojson& v = it.value();
    const std::string name = where + "." + it.key();
    size_t pos = static_cast<size_t>(k - keys.begin());
    // Each key must sit later in the list than the one before it. With keys a, b, c, the body
    // {"c":…,"a":…} fails on "a", which is at position 0, not after 2.
    if (!first && pos <= last) return name + " is out of order";
    first = false;
    last = pos;
    switch (k->second) {
      case Kind::Text:
        if (!v.is_string()) return name + " is not a text";
        if (v.get<std::string>().empty()) return name + " is empty but present";
        break;
      case Kind::Int:
        if (!v.is_number_integer()) return name + " is not an integer";
        if (v.get<int64_t>() == 0) return name + " is zero but present";
        break;
      case Kind::TextList:
        if (!v.is_array()) return name + " is not a list";
        if (v.empty()) return name + " is empty but present";
        for (const auto& e : v) {
          if (!e.is_string()) return name + " holds a non-text";
        }
        break;
      case Kind::Object:
        if (!v.is_object()) return name + " is not an object";
        break;
      case Kind::Bool:
        if (!v.is_boolean()) return name + " is not a boolean";
        break;
      case Kind::Absent:
        return name + " must not be sent";
    }
  }
  return "";
}

// Times in milliseconds are whole seconds times 1000.
bool WholeSecondMs(const ojson& v) { return v.is_number_integer() && v.get<int64_t>() % 1000 == 0; }

std::string CheckMalwareEv(const ojson& m) {
  static const OrderedKeys keys = {
      {"malwarednsquery", Kind::Text},  {"malwaretype", Kind::Text},     {"malwareclassifieddate", Kind::Text},
      {"malwareidentfier", Kind::Text}, {"detectedtime", Kind::Int},     {"isitavirus", Kind::Bool},
      {"virusname", Kind::Text},        {"infectedfilename", Kind::Text}};
  if (!m.is_object()) return "malwareEv is not an object";
  // Unlike CheckKeys, all eight keys must appear in exactly this order, and empty texts are
  // allowed.
  if (m.size() != keys.size()) return "malwareEv must have exactly its 8 keys";
  size_t i = 0;
  for (auto it = m.begin(); it != m.end(); ++it, ++i) {
    const auto& [k, kind] = keys[i];
    if (it.key() != k) return "malwareEv." + it.key() + " is out of order (want " + k + " here)";
    const ojson& v = it.value();
    // nlohmann stores a parsed integer of zero or more as unsigned, so a negative detectedtime
    // fails here. Zero passes and is refused only for a malware event.
    bool ok = kind == Kind::Text ? v.is_string() : kind == Kind::Bool ? v.is_boolean() : v.is_number_unsigned();
    if (!ok) return "malwareEv." + k + " has the wrong type";
  }
  if (!WholeSecondMs(m["detectedtime"])) return "malwareEv.detectedtime is not a whole second";
  return "";
}

std::string ReadJson(const std::string& text, ojson& out) {
  // The encoding check comes first, so pretty-printed but valid JSON is still refused. A parse
  // error is returned as text instead of thrown.
  if (std::string e = CheckEncoding(text); !e.empty()) return e;
  try {
    out = ojson::parse(text);
    return "";
  } catch (const ojson::exception& e) {
    return std::string("body is not JSON: ") + e.what();
  }
}

}  // namespace

std::string GzipBase64(const std::string& text) { return util::testing::B64(util::testing::Gzip(text)); }

std::string CheckEncoding(std::string_view body) {
  // Tracks whether the scan is inside a string. A backslash makes the next character count as
  // escaped, so \" does not end the string. "<", ">" and "&" are refused anywhere. Whitespace is
  // refused only outside strings, so {"a": 1} fails on the blank after the colon.
  bool inString = false, escaped = false;
  for (char c : body) {
    if (c == '<' || c == '>' || c == '&') return std::string("body holds a raw \"") + c + "\" (must be \\u00XX)";
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return "body is not compact JSON";
    }
  }
  return "";
}

std::string CheckDeviceRecord(const ojson& body, bool malwareEvent) {
  static const OrderedKeys keys = {{"accountId", Kind::Text},
                                   {"geoLattitude", Kind::Text},
                                   {"geoLongitude", Kind::Text},
                                   {"city", Kind::Text},
                                   {"country", Kind::Text},
                                   {"state", Kind::Text},
                                   {"classType", Kind::Text},
                                   {"rmDeviceUid", Kind::Text},
                                   {"ceaUuid", Kind::Text},
                                   {"deviceClass", Kind::Text},
                                   {"vendorClass", Kind::Text},
                                   {"vendor", Kind::Text},
                                   {"model", Kind::Text},
                                   {"rmDevicePlatform", Kind::Text},
                                   {"rmPlatformVersion", Kind::Text},
                                   {"rmDeviceType", Kind::Text},
                                   {"rmPublicIp", Kind::Text},
                                   {"attachTime", Kind::Int},
                                   {"detachTime", Kind::Int},
                                   {"mac", Kind::Text},
                                   {"nodeId", Kind::Text},
                                   {"hostName", Kind::Text},
                                   {"os", Kind::Text},
                                   {"ipV4s", Kind::TextList},
                                   {"ipV6s", Kind::TextList},
                                   {"subnet", Kind::Text},
                                   {"serialNumber", Kind::Text},
                                   {"discoveredBy", Kind::Text},
                                   {"eventOpType", Kind::Text},
                                   {"atHash", Kind::Text},
                                   {"sessionId", Kind::Text},
                                   {"malwareEv", Kind::Object}};
  // CheckKeys covers order, types and non-empty values; the checks after it cover required keys
  // and fixed values. malwareEv is required even for a plain device event.
  if (std::string e = CheckKeys(body, keys, "record"); !e.empty()) return e;
  for (const char* k : {"ceaUuid", "rmDeviceUid", "serialNumber", "eventOpType", "malwareEv"}) {
    if (!body.contains(k)) return std::string("record.") + k + " is missing";
  }
  if (body.value("classType", "") != "IT") return "record.classType is not \"IT\"";
  if (body.value("deviceClass", "") != "darwin") return "record.deviceClass is not \"darwin\"";
  if (body.value("discoveredBy", "") != "CEA") return "record.discoveredBy is not \"CEA\"";
  std::string op = body.value("eventOpType", "");
  if (op != "Login" && op != "Logout") return "record.eventOpType is neither \"Login\" nor \"Logout\"";
  for (const char* k : {"attachTime", "detachTime"}) {
    if (body.contains(k) && !WholeSecondMs(body[k])) return std::string("record.") + k + " is not a whole second";
  }
  if (std::string e = CheckMalwareEv(body["malwareEv"]); !e.empty()) return e;
  // CheckMalwareEv has already made detectedtime an unsigned integer, so this get cannot throw.
  if (malwareEvent && body["malwareEv"]["detectedtime"].get<uint64_t>() == 0) {
    return "malware event without detection time";
  }
  return "";
}

std::string CheckRegistrationBody(const ojson& body) {
  // The members the registration leaves unset are never sent.
  static const OrderedKeys keys = {{"model", Kind::Text},       {"serialNo", Kind::Text},     {"tepIP", Kind::Absent},
                                   {"publicIP", Kind::Absent},  {"hostName", Kind::Text},     {"nodeId", Kind::Absent},
                                   {"version", Kind::Text},     {"status", Kind::Absent},     {"tenantId", Kind::Text},
                                   {"location", Kind::Object},  {"resourceType", Kind::Text}, {"locType", Kind::Text},
                                   {"otherAttrs", Kind::Absent}};
  if (std::string e = CheckKeys(body, keys, "registration"); !e.empty()) return e;
  if (!body.contains("location")) return "registration.location is missing";
  static const OrderedKeys loc = {{"latitude", Kind::Text},
                                  {"longitude", Kind::Text},
                                  {"city", Kind::Text},
                                  {"state", Kind::Text},
                                  {"country", Kind::Text}};
  if (std::string e = CheckKeys(body["location"], loc, "registration.location"); !e.empty()) return e;
  const std::vector<std::pair<const char*, const char*>> fixed = {
      {"version", "1.2.0"}, {"tenantId", "1"}, {"resourceType", "CEA"}, {"locType", "Remote"}};
  for (const auto& [k, v] : fixed) {
    // value returns "" for a missing key, so a missing fixed key fails here too. model is the only
    // Text key that may be left out.
    if (body.value(k, "") != v) return std::string("registration.") + k + " is not \"" + v + "\"";
  }
  for (const char* k : {"serialNo", "hostName"}) {
    if (!body.contains(k)) return std::string("registration.") + k + " is missing";
  }
  return "";
}

// --- replies ---

HeartbeatReply HeartbeatReply::Config(std::string jsonArray) {
  HeartbeatReply r;
  r.config = std::move(jsonArray);
  return r;
}
HeartbeatReply HeartbeatReply::ExitRetry() { return Config("EXIT_RETRY"); }
HeartbeatReply HeartbeatReply::Status(int status, std::string body) {
  HeartbeatReply r;
  r.status = status;
  r.raw = std::move(body);
  return r;
}
// Status and Garbage set raw, so Heartbeat sends the body verbatim without the seqNum prefix.
HeartbeatReply HeartbeatReply::Garbage(std::string body) { return Status(200, std::move(body)); }
HeartbeatReply HeartbeatReply::Delayed(int ms) const {
  HeartbeatReply r = *this;
  r.delayMs = ms;
  return r;
}

json HeartbeatReply::ToJson() const {
  json j = {{"status", status}, {"config", config}, {"echoSeq", echoSeq}, {"delayMs", delayMs}};
  if (raw) j["raw"] = *raw;
  if (!location.empty()) j["location"] = location;
  return j;
}

HeartbeatReply HeartbeatReply::FromJson(const json& j) {
  HeartbeatReply r;
  r.status = j.value("status", 200);
  // A config given as JSON instead of text is stored as its compact dump: [1,2] becomes "[1,2]".
  if (j.contains("config")) r.config = j["config"].is_string() ? j["config"].get<std::string>() : j["config"].dump();
  r.echoSeq = j.value("echoSeq", true);
  if (j.contains("raw")) r.raw = j["raw"].get<std::string>();
  // The delay is clamped to 0..kMaxDelayMs, so a script cannot make a handler wait without bound.
  r.delayMs = std::clamp(j.value("delayMs", 0), 0, kMaxDelayMs);
  r.location = j.value("location", "");
  return r;
}

std::string RegisterReply::Body() const {
  // A raw body is sent as given; otherwise the reply is built from the fields.
  if (raw) return *raw;
  json j = {{"dp",
             {{"nodeId", nodeId},
              {"tepIP", tepIP},
              {"otherAttrs", {{"insptsasIntrntTrfc", insptsasIntrntTrfc}, {"dynamicEncryption", dynamicEncryption}}}}},
            {"tls", tls}};
  return j.dump();
}

RegisterReply RegisterReply::FromJson(const json& j) {
  RegisterReply r;
  r.status = j.value("status", 200);
  // Each missing key keeps the default of a fresh RegisterReply.
  r.nodeId = j.value("nodeId", r.nodeId);
  r.tepIP = j.value("tepIP", r.tepIP);
  r.tls = j.value("tls", r.tls);
  r.insptsasIntrntTrfc = j.value("insptsasIntrntTrfc", r.insptsasIntrntTrfc);
  r.dynamicEncryption = j.value("dynamicEncryption", r.dynamicEncryption);
  if (j.contains("raw")) r.raw = j["raw"].get<std::string>();
  r.delayMs = std::clamp(j.value("delayMs", 0), 0, kMaxDelayMs);
  return r;
}

json Recorded::ToJson() const {
  return {{"seq", seq},
          {"timeMs", timeMs},
          {"method", method},
          {"path", path},
          {"query", query},
          {"sesHash", sesHash},
          {"contentType", contentType},
          {"body", body},
          {"remoteAddr", remoteAddr},
          {"status", status},
          {"violation", violation}};
}

// --- the platform ---

Platform::Platform(const cloudfake::TestCa* ca, Options opts) : ca_(ca), opts_(std::move(opts)) {
  // Without a CA no certificate can be issued, so the platform serves plain HTTP whatever the
  // options say.
  if (!ca_) opts_.tls = false;
}

Platform::~Platform() { Stop(); }

std::string Platform::Start() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Cleared so that delays wait again after a Stop followed by Start.
    stopping_ = false;
  }
  common::ServerOptions so;
  so.addresses = opts_.addresses;
  so.port = opts_.port;
  so.bodyLimit = kMaxBodyBytes;
  if (opts_.tls) {
    // Each Start issues a new certificate for the configured names and addresses.
    cloudfake::Cert c = ca_->Issue(opts_.dnsNames, opts_.ips);
    so.certPem = c.certPem;
    so.keyPem = c.keyPem;
  }
  srv_ = std::make_unique<common::Server>(so, [this](common::ResponseWriter& w, common::Request& r) { Handle(w, r); });
  // Returns whatever common::Server::Start returns.
  return srv_->Start();
}

void Platform::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Waking the delayed answers before the server stops lets handlers in flight finish at once.
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (srv_) srv_->Stop();
}

uint16_t Platform::port() const { return srv_ ? srv_->port() : 0; }

std::string Platform::BaseUrl(const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(opts_.tls ? "https://" : "http://") + h + ":" + std::to_string(port());
}

void Platform::PushHeartbeat(HeartbeatReply r) {
  std::lock_guard<std::mutex> l(mu_);
  // Replies beyond kMaxQueuedHeartbeats are dropped without notice.
  if (heartbeats_.size() < kMaxQueuedHeartbeats) heartbeats_.push_back(std::move(r));
}
size_t Platform::PendingHeartbeats() const {
  std::lock_guard<std::mutex> l(mu_);
  return heartbeats_.size();
}
void Platform::SetRegisterReply(RegisterReply r) {
  std::lock_guard<std::mutex> l(mu_);
  register_ = std::move(r);
}
void Platform::SetDeviceEventStatus(int status) {
  std::lock_guard<std::mutex> l(mu_);
  deviceEventStatus_ = status;
}
void Platform::SetMalwareEventStatus(int status) {
  std::lock_guard<std::mutex> l(mu_);
  malwareEventStatus_ = status;
}
void Platform::SetIdentity(Identity id) {
  std::lock_guard<std::mutex> l(mu_);
  identity_ = std::move(id);
}
void Platform::SetExpectedToken(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  expectedToken_ = token;
}
void Platform::RevokeSession(bool revoked) {
  std::lock_guard<std::mutex> l(mu_);
  revoked_ = revoked;
}
void Platform::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  // Leaves the registrations, the register reply, the identity, the expected token and the event
  // statuses as they are.
  heartbeats_.clear();
  records_.clear();
  violations_.clear();
  revoked_ = false;
}

std::vector<Recorded> Platform::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Recorded> out;
  for (const auto& r : records_) {
    // An empty path selects every record.
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}
std::vector<std::string> Platform::Violations() const {
  std::lock_guard<std::mutex> l(mu_);
  return violations_;
}
size_t Platform::Count(const std::string& path) const { return Requests(path).size(); }

void Platform::Record(Recorded rec) {
  std::lock_guard<std::mutex> l(mu_);
  // Sequence numbers start at 1 and keep rising across Reset.
  rec.seq = ++seq_;
  if (!rec.violation.empty() && violations_.size() < kMaxRecords) {
    violations_.push_back(rec.method + " " + rec.path + ": " + rec.violation);
  }
  if (!opts_.recordFile.empty()) {
    // The file is opened in append mode for each record, one JSON object per line.
    std::ofstream(opts_.recordFile, std::ios::app) << rec.ToJson().dump() << "\n";
  }
  records_.push_back(std::move(rec));
  // Only the newest kMaxRecords records are kept.
  if (records_.size() > kMaxRecords) records_.pop_front();
}

void Platform::CheckSession(const common::Request& r, bool required, std::string& violation) const {
  // Keeps the first violation; a violation already set is never overwritten.
  if (!violation.empty()) return;
  // An exact match is required, so "application/json; charset=utf-8" fails.
  if (r.header.Get("Content-Type") != "application/json") {
    violation = "Content-Type is not application/json";
    return;
  }
  std::string ses = r.header.Get("SESHASH");
  if (ses.empty()) {
    if (required) violation = "no SESHASH header";
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  // While no token is expected, any SESHASH is accepted.
  if (!expectedToken_.empty() && ses != expectedToken_) violation = "SESHASH is not the session's token";
}

void Platform::Handle(common::ResponseWriter& w, common::Request& r) {
  std::string path = r.path;
  std::string op;
  // Scale-test mode sends the same operations one level down.
  for (const char* prefix : {"/ceasvc/scaletest/", "/ceasvc/"}) {
    std::string p(prefix);
    if (path.rfind(p, 0) == 0) {
      op = path.substr(p.size());
      break;
    }
  }
  std::string violation;
  Answer a = Dispatch(r, op, violation);
  if (!violation.empty()) {
    // A violation replaces the handler's answer and its delay; the scripted status is not sent.
    a = Answer{400, violation + "\n", "text/plain; charset=utf-8", "", 0};
  }
  if (a.delayMs > 0) {
    std::unique_lock<std::mutex> l(mu_);
    // The wait ends early once Stop sets stopping_.
    stopCv_.wait_for(l, std::chrono::milliseconds(a.delayMs), [this] { return stopping_; });
  }
  Recorded rec;
  // The record is made after any delay, so timeMs is the time of the answer.
  rec.timeMs = NowMs();
  rec.method = r.method;
  rec.path = r.path;
  rec.query = r.rawQuery;
  rec.sesHash = r.header.Get("SESHASH");
  rec.contentType = r.header.Get("Content-Type");
  rec.body = r.body;
  rec.remoteAddr = r.remoteAddr;
  rec.status = a.status;
  rec.violation = violation;
  Record(std::move(rec));
  if (!a.contentType.empty()) w.header().Set("Content-Type", a.contentType);
  if (!a.location.empty()) w.header().Set("Location", a.location);
  w.WriteHeader(a.status);
  w.Write(a.body);
}

Platform::Answer Platform::Dispatch(const common::Request& r, const std::string& op, std::string& violation) {
  auto want = [&](const char* method) {
    // A wrong method sets the violation but the handler still runs; its checks then skip, and the
    // record shows the method error.
    if (r.method != method) violation = "method " + r.method + ", want " + method;
    return violation.empty();
  };
  if (op == "register") {
    want("POST");
    return Register(r, violation);
  }
  if (op == "heartbeat") {
    want("PUT");
    return Heartbeat(r, violation);
  }
  if (op == "device-event") {
    want("POST");
    return DeviceEvent(r, false, violation);
  }
  if (op == "device-mw-event") {
    want("POST");
    return DeviceEvent(r, true, violation);
  }
  if (op == "cea-signout") {
    want("POST");
    return SignOut(r, violation);
  }
  if (r.path == "/ceasvc/idp/login" || r.path == "/idp/login") {
    want("GET");
    return LoginPage(r);
  }
  // Any method is accepted here and nothing is checked.
  if (r.path == "/connect/logout") {
    return Answer{200, "<html><body><h2>Logged out of the cloud platform</h2></body></html>\n",
                  "text/html; charset=utf-8", "", 0};
  }
  violation = "no such operation";
  return Answer{404, "404 page not found\n", "text/plain; charset=utf-8", "", 0};
}

// The operations that carry their data in the body take no query.
static void NoQuery(const common::Request& r, std::string& violation) {
  if (violation.empty() && !r.rawQuery.empty()) violation = "unexpected query \"" + r.rawQuery + "\"";
}

Platform::Answer Platform::Register(const common::Request& r, std::string& violation) {
  CheckSession(r, true, violation);
  NoQuery(r, violation);
  ojson body;
  if (violation.empty()) violation = ReadJson(r.body, body);
  if (violation.empty()) violation = CheckRegistrationBody(body);
  std::lock_guard<std::mutex> l(mu_);
  // The pair stored comes from the scripted register reply, not from the request; heartbeats and
  // attaches are later checked against it.
  if (violation.empty()) registered_[register_.nodeId].insert(register_.tepIP);
  return Answer{register_.status, register_.Body(), "application/json", "", register_.delayMs};
}

Platform::Answer Platform::Heartbeat(const common::Request& r, std::string& violation) {
  CheckSession(r, true, violation);
  common::Values q = r.Query();
  std::string seq = common::FirstValue(q, "seqNum");
  std::string node = common::FirstValue(q, "nodeId");
  if (violation.empty()) {
    // Both keys must appear exactly once and no other key may appear.
    if (q.size() != 2 || q["seqNum"].size() != 1 || q["nodeId"].size() != 1) {
      violation = "query must be exactly nodeId and seqNum";
    } else if (!IsDecimal(seq) || seq[0] == '0') {
      violation = "seqNum is not a positive decimal number";
    } else if (r.rawQuery != "nodeId=" + node + "&seqNum=" + seq) {
      violation = "query must read nodeId=<node id>&seqNum=<number>, unescaped";
    }
  }
  // One member, the number as text: there is only one compact form.
  if (violation.empty() && r.body != R"({"seqNum":")" + seq + R"("})") {
    ojson body;
    // For any other body, an encoding or parse error is reported first, and otherwise the generic
    // shape message.
    violation = ReadJson(r.body, body);
    if (violation.empty()) violation = "body must be {\"seqNum\": the query's seqNum as text}";
  }
  std::lock_guard<std::mutex> l(mu_);
  if (violation.empty() && !registered_.count(node)) violation = "nodeId " + node + " was never registered";
  // The empty answer is replaced by the 400 in Handle.
  if (!violation.empty()) return {};
  // A revoked session gets 401 without taking a reply from the queue.
  if (revoked_) return Answer{401, "Unauthorized\n", "text/plain; charset=utf-8", "", 0};
  HeartbeatReply hb;
  if (!heartbeats_.empty()) {
    hb = std::move(heartbeats_.front());
    heartbeats_.pop_front();
  } else {
    hb.config = "";
  }
  // Example: seqNum 7 with config "EXIT_RETRY" gives "seqNum=7>|<EXIT_RETRY"; with echoSeq off it
  // gives ">|<EXIT_RETRY".
  std::string text = hb.raw ? *hb.raw : (hb.echoSeq ? "seqNum=" + seq + ">|<" : std::string(">|<")) + hb.config;
  return Answer{hb.status, text, "text/plain; charset=utf-8", hb.location, hb.delayMs};
}

Platform::Answer Platform::DeviceEvent(const common::Request& r, bool malware, std::string& violation) {
  CheckSession(r, true, violation);
  NoQuery(r, violation);
  ojson body;
  if (violation.empty()) violation = ReadJson(r.body, body);
  if (violation.empty()) violation = CheckDeviceRecord(body, malware);
  // The record's session hash is the login's token, the same one the header carries.
  if (violation.empty() && body.contains("atHash") && body["atHash"] != r.header.Get("SESHASH")) {
    violation = "record.atHash differs from the SESHASH header";
  }
  std::string op = violation.empty() ? body.value("eventOpType", "") : "";
  if (!malware && op == "Login") {
    // An attach: the attach time set, no detach time, the session's hash, and the node id and
    // tunnel address that a registration handed out.
    if (!body.contains("attachTime")) {
      violation = "attach without attachTime";
    } else if (body.contains("detachTime")) {
      violation = "attach with a detachTime";
    } else if (!body.contains("atHash")) {
      violation = "attach without atHash";
    }
  } else if (!malware && op == "Logout" && !body.contains("detachTime")) {
    violation = "detach without detachTime";
  }
  std::lock_guard<std::mutex> l(mu_);
  if (violation.empty() && !malware && op == "Login") {
    std::string node = body.value("nodeId", "");
    auto it = registered_.find(node);
    if (it == registered_.end()) {
      violation = "attach with nodeId \"" + node + "\" that was never registered";
    } else {
      const ojson& v4 = body.contains("ipV4s") ? body["ipV4s"] : ojson::array();
      // CheckKeys has already made every ipV4s entry a text. The attach must carry exactly one
      // address, and it must be one registered for that node.
      if (v4.size() != 1 || !it->second.count(v4[0].get<std::string>())) {
        violation = "attach's ipV4s is not the one tunnel address registered for node " + node;
      }
    }
  }
  // The body is empty and the status is the one a script set.
  return Answer{malware ? malwareEventStatus_ : deviceEventStatus_, "", "", "", 0};
}

Platform::Answer Platform::SignOut(const common::Request& r, std::string& violation) {
  // SESHASH is optional here, but Content-Type must still be application/json.
  CheckSession(r, false, violation);
  NoQuery(r, violation);
  ojson body;
  if (violation.empty()) violation = ReadJson(r.body, body);
  if (violation.empty()) {
    violation = CheckKeys(body, {{"accountId", Kind::Text}, {"sesHash", Kind::Text}}, "sign-out");
  }
  // Body and header carry the same token, or neither does.
  if (violation.empty() && body.value("sesHash", "") != r.header.Get("SESHASH")) {
    violation = "sign-out's sesHash differs from its SESHASH header";
  }
  return Answer{200, "", "", "", 0};
}

Platform::Answer Platform::LoginPage(const common::Request& r) {
  std::lock_guard<std::mutex> l(mu_);
  Identity id = identity_;
  // Fields left empty get fresh random values on every call, so each login hands out a new token
  // unless a script fixed one.
  if (id.token.empty()) id.token = RandomHex(16);
  if (id.sessionId.empty()) id.sessionId = RandomHex(8);
  if (id.expEpochSecond == 0) id.expEpochSecond = NowMs() / 1000 + 3600;
  json data = {{"id", id.token},
               {"sessionId", id.sessionId},
               {"email", id.email},
               {"exp", {{"epochSecond", id.expEpochSecond}}}};
  // From now on every SESHASH must equal this token.
  expectedToken_ = id.token;
  std::string base = (r.tls ? "https://" : "http://") + r.header.Get("Host");
  // Uses "&" when the callback already has a query. The base URL comes from the request's Host
  // header, and DATA is the compact JSON, gzipped, base64-encoded and escaped.
  std::string loc = id.callback + (id.callback.find('?') == std::string::npos ? "?" : "&") +
                    "name=" + QueryEscape(id.name) + (id.sendBaseUrl ? "&cCpBaseUrl=" + QueryEscape(base) : "") +
                    "&DATA=" + QueryEscape(GzipBase64(data.dump()));
  return Answer{302, "", "", loc, 0};
}

void Platform::AdminHandler(common::ResponseWriter& w, common::Request& r) {
  auto reply = [&w](int status, const std::string& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body + "\n");
  };
  // Scripts only, from this machine.
  if (!r.RemoteIsLoopback()) return reply(403, R"({"error":"loopback only"})");
  try {
    // An empty body counts as {}. Parse errors and wrong value types, for example get<int> on
    // text, throw and become a 400 with the error.
    json body = r.body.empty() ? json::object() : json::parse(r.body);
    const std::string& p = r.path;
    if (r.method == "GET" && p == "/admin/requests") {
      json a = json::array();
      for (const auto& rec : Requests(common::FirstValue(r.Query(), "path"))) a.push_back(rec.ToJson());
      return reply(200, a.dump());
    }
    if (r.method == "GET" && p == "/admin/violations") return reply(200, json(Violations()).dump());
    if (r.method == "POST" && p == "/admin/heartbeat") {
      // Takes one reply object or an array of them, queued in order.
      json list = body.is_array() ? body : json::array({body});
      for (const auto& e : list) PushHeartbeat(HeartbeatReply::FromJson(e));
      return reply(200, json{{"pending", PendingHeartbeats()}}.dump());
    }
    if (r.method == "POST" && p == "/admin/register") {
      SetRegisterReply(RegisterReply::FromJson(body));
      return reply(200, "{}");
    }
    if (r.method == "POST" && p == "/admin/device-event") {
      if (body.contains("status")) SetDeviceEventStatus(body["status"].get<int>());
      if (body.contains("malwareStatus")) SetMalwareEventStatus(body["malwareStatus"].get<int>());
      return reply(200, "{}");
    }
    if (r.method == "POST" && p == "/admin/session") {
      if (body.contains("token")) SetExpectedToken(body["token"].get<std::string>());
      if (body.contains("revoked")) RevokeSession(body["revoked"].get<bool>());
      return reply(200, "{}");
    }
    if (r.method == "POST" && p == "/admin/identity") {
      // Starts from a fresh Identity, not the current one, so any field missing from the body goes
      // back to its default.
      Identity id;
      id.name = body.value("name", id.name);
      id.email = body.value("email", id.email);
      id.token = body.value("token", id.token);
      id.sessionId = body.value("sessionId", id.sessionId);
      id.expEpochSecond = body.value("expEpochSecond", id.expEpochSecond);
      id.callback = body.value("callback", id.callback);
      id.sendBaseUrl = body.value("sendBaseUrl", id.sendBaseUrl);
      SetIdentity(id);
      return reply(200, "{}");
    }
    if (r.method == "POST" && p == "/admin/reset") {
      Reset();
      return reply(200, "{}");
    }
    return reply(404, R"({"error":"no such admin call"})");
  } catch (const std::exception& e) {
    return reply(400, json{{"error", e.what()}}.dump());
  }
}

}  // namespace fakecloud
