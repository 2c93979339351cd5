/*
 * Serves the preferences route: GET returns the stored preferences, POST validates a posted record
 * and applies its log level and cloud base URL, and DELETE forgets the base URL and the login URL
 * list. A POST body goes through DecodePreferences, then handlePostPreferences checks the URL with
 * isBaseUrlChanged and IsValidBaseHost. It then stores the URL through setLoginBaseUrl, which
 * pushes the login URL to the front of the "loginUrlList" property via addToLoginUrlList. POST and
 * DELETE share prefsMu, the in-memory base URL and the application properties.
 */
#include "dplanemgmt/prefs.h"

#include <arpa/inet.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/rest.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/utils.h"

namespace dplanemgmt {

namespace {

// POST and DELETE read and write the base URL and the URL list in several steps; one at
// a time keeps two requests from losing each other's update.
std::mutex prefsMu;

// True only for a non-empty run of ASCII digits, so an empty port after a colon is refused.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Checks each dot-separated label in turn: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. For example "a..b" or "example.com." fails on an empty label.
bool IsDnsName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Always returns at least one element; "a,,b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, char sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

}  // namespace

// A literal JSON null is accepted and leaves p untouched.
std::string DecodePreferences(const std::string& body, util::CeaPreferences& p) {
  if (body.size() > kMaxPreferencesBody) return "request body too large";
  try {
    nlohmann::json j = nlohmann::json::parse(body);
    if (j.is_null()) return "";
    if (!j.is_object()) return std::string("cannot decode ") + j.type_name() + " into the preferences object";
    // Field types are checked before util::from_json so the caller gets a named message instead of
    // the library's conversion text.
    if (auto it = j.find("logLevel"); it != j.end() && !it->is_null() && !it->is_number_integer())
      return "logLevel must be an integer";
    for (const char* k : {"loginBaseUrl", "loginUrlList", "logoutUrl"})
      if (auto it = j.find(k); it != j.end() && !it->is_null() && !it->is_string())
        return std::string(k) + " must be a string";
    util::from_json(j, p);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

// In "[::1]:8443" the brackets give host "::1" and port "8443". Without brackets the last colon
// splits off the port, so an unbracketed "::1" yields host ":" and fails.
bool IsValidBaseHost(std::string_view hp) {
  std::string_view host = hp, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!AllDigits(port)) return false;
    }
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1) return false;
  } else {
    if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (!AllDigits(port)) return false;
    }
    unsigned char buf[4];
    if (::inet_pton(AF_INET, std::string(host).c_str(), buf) != 1 && !IsDnsName(host)) return false;
  }
  if (!port.empty()) {
    // More than five digits is refused before std::stoi, so the conversion cannot exceed int.
    // "99999" passes here and is then refused by the range check.
    if (port.size() > 5) return false;
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

std::tuple<std::string, bool, std::string> isBaseUrlChanged(std::string_view argBaseUrl) {
  // User information in front of the host ("https://cloud.example@other.example") hides the
  // host the URL really names; such a URL is refused rather than reduced.
  if (size_t sep = argBaseUrl.find("://"); sep != std::string_view::npos) {
    // Only the authority is searched, up to the first '/', '?' or '#', so an '@' in a path or
    // query is allowed.
    std::string_view authority = argBaseUrl.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return {"bad value in login url", false, ""};
  }
  auto [err, base] = util::ExtractBaseUrl(argBaseUrl);
  if (!err.empty()) return {"bad value in login url", false, ""};
  size_t sep = base.find("://");
  // The part after "://" must be a valid host[:port], or the URL is refused.
  if (sep == std::string::npos || !IsValidBaseHost(std::string_view(base).substr(sep + 3)))
    return {"bad value in login url", false, ""};
  std::string current = util::CcpBaseUrl.Get();
  util::P("BaseUrl Requested=" + base + ", CurrentUrl=" + current);
  // "changed" compares against the in-memory base URL, which is "" after a DELETE, so any valid
  // URL then counts as changed.
  return {"", base != current, base};
}

// Callers hold prefsMu. The in-memory value, the "cCPBaseUrl" property and the login list are
// updated in that order.
void setLoginBaseUrl(const std::string& baseUrl) {
  util::CcpBaseUrl.Set(baseUrl);
  util::SetAppProperty("cCPBaseUrl", baseUrl);
  addToLoginUrlList(baseUrl);
}

// Moves or inserts baseUrl plus kLoginPath at the front and keeps the rest in order. For example
// "a,b,c" with b as the login URL becomes "b,a,c". The oldest entries past kMaxLoginUrls are
// dropped.
void addToLoginUrlList(const std::string& baseUrl) {
  std::string loginUrl = baseUrl + kLoginPath;
  std::vector<std::string> list = Split(util::GetAppProperty("loginUrlList"), ',');
  // Already first means nothing to write. Split guarantees front() exists.
  if (list.front() == loginUrl) return;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i] == loginUrl) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  list.insert(list.begin(), loginUrl);
  if (list.size() > kMaxLoginUrls) list.resize(kMaxLoginUrls);
  util::P("All URLs ", list);
  util::SetAppProperty("loginUrlList", Join(list, ','));
}

std::string handlePostPreferences(common::ResponseWriter& w, common::Request& r) {
  util::CeaPreferences p;
  if (std::string err = DecodePreferences(r.body, p); !err.empty()) {
    WriteError(w, err, 400);
    util::InsertMessage("Failed to save preferences - invalid request");
    return err;
  }
  util::P("Current Login Url ", util::CcpBaseUrl.Get());
  util::P("Request to set Login to ", p.LoginBaseUrl);
  // Returns "" without writing, so RestPreferences answers with the current preferences as if the
  // save had succeeded.
  if (AutoLoginSession.load() || p.LoginBaseUrl.empty()) {
    LOG_INFO("Ignore to save preferences during autoLogin session");
    return "";
  }
  // The lock spans the comparison with the current URL and the store, so two POSTs cannot both
  // pass the logged-in check against a stale value.
  std::lock_guard<std::mutex> lk(prefsMu);
  auto [err, changed, base] = isBaseUrlChanged(p.LoginBaseUrl);
  if (!err.empty()) {
    WriteError(w, "bad value in login url", 400);
    LOG_ERROR("Failed to save preferences  - invalid login url. err:", err);
    util::InsertMessage("Failed to save preferences  - invalid login url");
    return err;
  }
  // While logged in, re-posting the same URL is still allowed, and so is changing the log level
  // alone.
  if (util::CeaIsLoggedIn.load() && changed) {
    WriteError(w, "please logout before changing login url", 400);
    util::InsertMessage("Failed to save preferences  - login url change while logged-in");
    return "please logout before changing login url";
  }
  // Every check runs before any change, so a refused request leaves the log level and the URL as
  // they were.
  if (p.LogLevel < 0 || p.LogLevel > 6) {
    WriteError(w, "invalid log level", 400);
    util::InsertMessage("Failed to save preferences  - invalid loglevel");
    return "invalid log level";
  }
  util::log::SetLevel(static_cast<util::LogLevel>(p.LogLevel));
  setLoginBaseUrl(base);
  std::string saved = "Saved preferences (url=" + base + ")";
  util::P(saved);
  util::InsertMessage(saved);
  return "";
}

void RestPreferences(common::ResponseWriter& w, common::Request& r) {
  if (r.method == "GET") {
    CntrIncrement(mgmtUIGetRestPreferences);
    util::P("Received request to get preferences");
    nlohmann::ordered_json j = util::GetCeaPreferences();
    WriteJson(w, j);
    return;
  }
  if (r.method == "POST") {
    CntrIncrement(mgmtUIPostRestPreferences);
    util::P("Received request to save preferences");
    // A non-empty result means the refusal is already written.
    if (!handlePostPreferences(w, r).empty()) return;
    nlohmann::ordered_json j = util::GetCeaPreferences();
    WriteJson(w, j);
    return;
  }
  if (r.method == "DELETE") {
    CntrIncrement(mgmtUIDeleteRestPreferences);
    util::P("Received request to clear preferences");
    // Detach, malware events and sign-out of the running session still need the base URL.
    if (util::CeaIsLoggedIn.load()) {
      WriteError(w, "please logout before clearing preferences", 400);
      util::InsertMessage("Failed to clear preferences  - logged-in");
      return;
    }
    // Taken after the logged-in check; the two properties and the in-memory URL are cleared
    // together under the lock.
    std::lock_guard<std::mutex> lk(prefsMu);
    util::RemoveAppProperty("loginUrlList");
    util::RemoveAppProperty("cCPBaseUrl");
    util::CcpBaseUrl.Set("");
    util::InsertMessage("Cleared preferences");
    return;
  }
  WriteError(w, "Only GET, POST and DELETE are allowed", 405);
}

}  // namespace dplanemgmt
