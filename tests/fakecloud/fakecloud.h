// A fake cloud platform for tests of the agent's session: every operation the agent sends
// under "/ceasvc/" over HTTPS (a test CA made at run time), each request checked strictly
// (method, path, query, headers, body keys and types; a violation is answered 400 and
// recorded), scripted heartbeat replies, a record of every request, and the two browser
// pages the platform serves (the identity provider's login page, which sends the browser
// back to the agent's callback with a session, and the logout page).
//
//   cloudfake::TestCa ca;
//   setenv("CEA_EXTRA_CA_FILE", ca.caFile().c_str(), 1);
//   fakecloud::Platform cloud(&ca);
//   ASSERT_EQ(cloud.Start(), "");
//   cloud.PushHeartbeat(fakecloud::HeartbeatReply::Config(R"([{"msgType":4,...}])"));
//   ... the agent runs against cloud.BaseUrl() ...
//   EXPECT_TRUE(cloud.Violations().empty());
//   cloud.Requests("/ceasvc/heartbeat");
//
// The same object can serve an admin interface (plain HTTP on loopback, for scripts and
// the fakecloud program): see AdminHandler and README.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloudfake.h"
#include "common/http.h"
#include "common/server.h"

namespace fakecloud {

// One heartbeat answer. The body is "seqNum=<echo>>|<" + config unless raw is set.
struct HeartbeatReply {
  int status = 200;
  std::string config = "[]";
  bool echoSeq = true;
  std::optional<std::string> raw;  // the whole body, as is
  int delayMs = 0;                 // waited before answering
  std::string location;            // sent as the Location header when set (with a 3xx status)

  static HeartbeatReply Config(std::string jsonArray);
  static HeartbeatReply ExitRetry();
  static HeartbeatReply Status(int status, std::string body = "");
  static HeartbeatReply Garbage(std::string body);
  HeartbeatReply Delayed(int ms) const;

  nlohmann::json ToJson() const;
  // From the admin form: {"status","config" (text or array),"echoSeq","raw","delayMs","location"}.
  static HeartbeatReply FromJson(const nlohmann::json& j);
};

// The registration answer.
struct RegisterReply {
  int status = 200;
  std::string nodeId = "4711";
  std::string tepIP = "100.64.0.2";
  std::string tls = "";  // binding servers, IPv4 addresses joined by ","
  bool insptsasIntrntTrfc = false;
  bool dynamicEncryption = true;
  std::optional<std::string> raw;  // the whole body, as is
  int delayMs = 0;

  std::string Body() const;
  static RegisterReply FromJson(const nlohmann::json& j);
};

// The user the login page signs in, and where it sends the browser.
struct Identity {
  std::string name = "alice";
  std::string email = "alice@example.com";
  std::string token;           // the session hash ("id"); made up at random when empty
  std::string sessionId;       // made up at random when empty
  int64_t expEpochSecond = 0;  // 0: one hour after the login
  std::string callback = "https://localhost:9092/auth/lidp/authuser";
  bool sendBaseUrl = true;  // add "cCpBaseUrl" to the callback's query
};

// One request as the fake saw it and answered it.
struct Recorded {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string method, path, query, sesHash, contentType, body, remoteAddr;
  int status = 0;
  std::string violation;  // empty when the request was as the agent must send it
  nlohmann::json ToJson() const;
};

struct Options {
  bool tls = true;
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  uint16_t port = 0;
  std::vector<std::string> dnsNames = {"localhost", "cloud.test"};
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  // Appends each record as one JSON line when set.
  std::string recordFile;
};

// What the fake keeps at most.
inline constexpr size_t kMaxRecords = 20000;
inline constexpr size_t kMaxQueuedHeartbeats = 10000;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// Admin calls: a scripted heartbeat reply may carry a configuration of 100,000 routes.
inline constexpr size_t kMaxAdminBodyBytes = 64 << 20;
inline constexpr int kMaxDelayMs = 120000;

class Platform {
 public:
  explicit Platform(const cloudfake::TestCa* ca, Options opts = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::string Start();
  void Stop();
  uint16_t port() const;
  std::string BaseUrl(const std::string& host = "localhost") const;

  // --- scripting ---
  void PushHeartbeat(HeartbeatReply r);
  size_t PendingHeartbeats() const;
  void SetRegisterReply(RegisterReply r);
  // Status of device attach/detach and of malware events (200 by default).
  void SetDeviceEventStatus(int status);
  void SetMalwareEventStatus(int status);
  void SetIdentity(Identity id);
  // The session hash every session request must carry; "" accepts any non-empty one.
  // The login page sets it to the token it hands out.
  void SetExpectedToken(const std::string& token);
  // Heartbeats answer 401 from now on (the session ended in the platform).
  void RevokeSession(bool revoked = true);
  // Forgets records, violations and scripts (the configuration stays).
  void Reset();

  // --- what happened ---
  std::vector<Recorded> Requests(const std::string& path = "") const;
  std::vector<std::string> Violations() const;
  size_t Count(const std::string& path) const;

  // The request handler of the platform itself and of its admin interface.
  void Handle(common::ResponseWriter& w, common::Request& r);
  void AdminHandler(common::ResponseWriter& w, common::Request& r);

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::string location;
    int delayMs = 0;
  };
  Answer Dispatch(const common::Request& r, const std::string& op, std::string& violation);
  Answer Register(const common::Request& r, std::string& violation);
  Answer Heartbeat(const common::Request& r, std::string& violation);
  Answer DeviceEvent(const common::Request& r, bool malware, std::string& violation);
  Answer SignOut(const common::Request& r, std::string& violation);
  Answer LoginPage(const common::Request& r);
  void CheckSession(const common::Request& r, bool required, std::string& violation) const;
  void Record(Recorded rec);

  const cloudfake::TestCa* ca_;
  Options opts_;
  std::unique_ptr<common::Server> srv_;

  mutable std::mutex mu_;           // guards everything below
  std::condition_variable stopCv_;  // wakes scripted delays at Stop
  bool stopping_ = false;
  std::deque<HeartbeatReply> heartbeats_;
  RegisterReply register_;
  // Node ids handed out by registration, each with its tunnel addresses.
  std::map<std::string, std::set<std::string>> registered_;
  int deviceEventStatus_ = 200;
  int malwareEventStatus_ = 200;
  Identity identity_;
  std::string expectedToken_;
  bool revoked_ = false;
  std::deque<Recorded> records_;
  std::vector<std::string> violations_;
  uint64_t seq_ = 0;
};

// Checks of the bodies, exposed for tests: "" when the body is as the agent must send it,
// otherwise the first fault. Bodies are parsed keeping their key order, which is checked.
std::string CheckDeviceRecord(const nlohmann::ordered_json& body, bool malwareEvent);
std::string CheckRegistrationBody(const nlohmann::ordered_json& body);
// The body text as the agent's encoder writes it: compact, and "<", ">" and "&" escaped.
std::string CheckEncoding(std::string_view body);

// Base64 of gzip of text (the identity provider's "DATA").
std::string GzipBase64(const std::string& text);

}  // namespace fakecloud
