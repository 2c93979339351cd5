// The identity provider's DATA value: standard base64 of gzip of one JSON object.
//
// The text comes from whatever page made the browser open the callback, so its length is
// bounded here before util::GzB64ToMap (which bounds the inflated size and the nesting).
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "login/login.h"
#include "util/cloud.h"
#include "util/fmt.h"
#include "util/log.h"
#include "util/utils.h"

namespace login {

SessionData ParseSessionData(std::string_view data) {
  SessionData d;
  if (data.size() > kMaxDataChars) {
    d.error = util::Sprintf("user data too large (%d characters)", data.size());
    return d;
  }
  // Empty when DATA is not base64, not gzip, too large inflated, too deeply nested or not
  // a JSON object.
  nlohmann::json j = util::GzB64ToMap(data);
  if (j.empty()) {
    d.error = "user data is not a usable JSON object";
    return d;
  }
  nlohmann::json shown = j;
  // The session token and the session id both let a caller act as this session.
  for (const char* secret : {"id", "sessionId"}) {
    if (shown.contains(secret))
      shown[secret] = util::MaskSecret(j[secret].is_string() ? j[secret].get<std::string>() : "x");
  }
  d.redactedJson = shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Up to a megabyte may inflate from DATA; the log line shows enough to tell what came.
  constexpr size_t kMaxShownBytes = 4096;
  if (d.redactedJson.size() > kMaxShownBytes) {
    size_t cut = kMaxShownBytes;
    cut = util::CharacterStart(d.redactedJson, cut);
    d.redactedJson.resize(cut);
    d.redactedJson += "...";
  }

  auto id = j.find("id");
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) {
    d.error = "user data has no session token";
    return d;
  }
  d.token = id->get<std::string>();
  if (auto s = j.find("sessionId"); s != j.end() && s->is_string()) {
    d.hasSessionId = true;
    d.sessionId = s->get<std::string>();
  }
  if (auto e = j.find("email"); e != j.end() && e->is_string()) {
    std::string email = e->get<std::string>();
    d.accountId = email.substr(0, email.find('@'));
  }
  if (auto exp = j.find("exp"); exp != j.end() && exp->is_object()) {
    if (auto es = exp->find("epochSecond"); es != exp->end()) {
      if (!es->is_number()) {
        d.error = "exp.epochSecond is not a number";
        return d;
      }
      double v = std::trunc(es->get<double>());
      // Beyond what a 64-bit time holds is no expiry anyone could mean.
      if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) {
        d.error = "exp.epochSecond out of range";
        return d;
      }
      d.hasExp = true;
      d.exp = static_cast<int64_t>(v);
    }
  }
  d.ok = true;
  return d;
}

}  // namespace login
