// The agent's HTTP client (libcurl): JSON requests to the cloud platform and to the
// agent's own routes, and the geolocation queries.
//
// Every request uses a fresh handle and its own connections. Host names of HTTPS cloud
// requests and of every geolocation request are resolved through corvaneResolver and
// handed to curl as fixed addresses, tried in the resolver's order. Server certificates
// and host names are checked against the system's CA store and, when CEA_EXTRA_CA_FILE
// names a PEM file, its certificates too. Redirects are followed here (at most 10); the
// session header goes only to the host the request was first sent to. A redirect from HTTPS
// to plain HTTP is not followed: the request fails with a redirect error.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> Header;
  // The first value of a header, names compared without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
};

struct HttpResult {
  HttpResponse resp;  // meaningful when error is empty
  std::string body;
  std::string error;  // empty on success (whatever the status)
  bool ok() const { return error.empty(); }
};

HttpResult PostData(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json& payload);
HttpResult PutData(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json& payload);
// The JSON request: body = payload as JSON ("<", ">", "&" escaped; nothing gives null),
// "Content-Type: application/json", "SESHASH" when sesHash is set; 60 s overall, the host
// lookup included; a reply body above 16 MiB is an error.
HttpResult PutPostData(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json& payload,
                       const std::string& method);
// GET with a 2 s overall time-out (host lookup, connect, TLS and transfer); a reply body
// above 64 KiB is an error.
inline constexpr std::chrono::seconds kGeoRequestTimeout{2};
HttpResult GetGeoData(const std::string& url);
// Scale-test mode: GET http://localhost:9091/scaletest/login?user=<userName>.
void ScaleTestLoopbackPost(const std::string& userName);

// The JSON text of a request body.
std::string EncodePayload(const nlohmann::ordered_json& payload);
// What a log line shows of a secret.
std::string MaskSecret(std::string_view secret);
// A request or reply body for a log line: the string values of the members that carry a session
// token or key material ("atHash", "sesHash", "sessionId", "token", "encrKey", "hashKey") masked.
std::string MaskSecretsInBody(std::string_view body);
// A body for a log line: masked as above and for the registered secrets (secrets.h), and cut
// to log::kMaxLoggedText bytes, with the whole body's length when cut. Only the head is
// scanned, so a body of megabytes costs little.
std::string BodyForLog(std::string_view body);

}  // namespace util
