// The preferences route: log level and cloud base URL, with the list of login URLs used.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "common/http.h"
#include "util/utils.h"

namespace dplanemgmt {

// At most this many login URLs are kept in "loginUrlList": the property is one line of
// the properties file, which must stay readable.
inline constexpr size_t kMaxLoginUrls = 16;
// Bodies of a preferences POST larger than this are refused.
inline constexpr size_t kMaxPreferencesBody = 64 * 1024;

inline constexpr const char* kLoginPath = "/ceasvc/auth/login";

// Checks and applies a posted record. Writes the refusal itself and returns its error, or
// returns "" when the caller answers with the current preferences.
std::string handlePostPreferences(common::ResponseWriter& w, common::Request& r);

// (error, changed, base): the URL reduced to scheme, "://" and host[:port]; an error
// "bad value in login url" when it is not a plain http or https URL on a DNS name or IP
// literal with an optional numeric port.
std::tuple<std::string, bool, std::string> isBaseUrlChanged(std::string_view argBaseUrl);

// True when hostport is a DNS name, an IPv4 literal or a bracketed IPv6 literal, with an
// optional port 1-65535.
bool IsValidBaseHost(std::string_view hostport);

// Decodes a posted preferences body into p. "" on success, else the decoder's error text.
std::string DecodePreferences(const std::string& body, util::CeaPreferences& p);

void setLoginBaseUrl(const std::string& baseUrl);
void addToLoginUrlList(const std::string& baseUrl);

}  // namespace dplanemgmt
