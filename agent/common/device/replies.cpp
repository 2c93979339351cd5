// The parsers of what the cloud and the properties file hand the session: the heartbeat
// reply, the registration reply with the check of its tunnel address, and the stop time of
// the restart check. Kept apart from the
// session's threads so a fuzz target can take them alone.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/device/attach.h"
#include "common/device/heartbeat.h"
#include "common/device/session_internal.h"
#include "util/utils.h"

namespace device {

namespace {

constexpr size_t kMaxRegReplyDepth = 64;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A member of a JSON object that must be text when present (null reads as empty).
bool TextMember(const nlohmann::json& obj, const char* key, std::string* out, std::string* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("\"") + key + "\" is a " + it->type_name() + ", not text";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// The integer syntax with base prefixes: "0x"/"0X" hex, "0o"/"0O" and a leading "0"
// octal, "0b"/"0B" binary, otherwise decimal; an optional sign; "_" between digits.
bool ParseIntBase0(std::string s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) s.erase(0, 2);
  if (s.empty()) return false;
  // Underscores only between digits (or right after a prefix).
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool okPrev = (i > 0 && s[i - 1] != '_') || (i == 0 && prefixed);
      if (!okPrev || i + 1 == s.size()) return false;
      continue;
    }
    digits += s[i];
  }
  unsigned __int128 v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(INT64_MAX) + 1)) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// ---- reply format ----

HeartbeatReply ParseHeartbeatReply(std::string_view body) {
  HeartbeatReply r;
  constexpr std::string_view sep = ">|<";
  size_t at = body.find(sep);
  if (at == std::string_view::npos) {
    r.Config = std::string(body);
    return r;
  }
  std::string_view head = body.substr(0, at);
  std::string_view rest = body.substr(at + sep.size());
  size_t at2 = rest.find(sep);
  r.Config = std::string(at2 == std::string_view::npos ? rest : rest.substr(0, at2));
  constexpr std::string_view key = "seqNum=";
  if (head.substr(0, key.size()) == key) {
    std::string_view num = head.substr(key.size());
    size_t eq = num.find('=');
    if (eq != std::string_view::npos) num = num.substr(0, eq);
    r.SeqNum = Trim(num);
    r.HasSeqNum = true;
  }
  return r;
}

bool UsableTunAddress(const std::string& tep, const std::vector<std::string>& hostAddrs, std::string* why) {
  in_addr a{};
  // inet_pton takes exactly four decimal parts, each without leading zeros; it reads only up
  // to a NUL, so a text holding one is refused first.
  if (tep.size() > 15 || tep.find('\0') != std::string::npos || ::inet_pton(AF_INET, tep.c_str(), &a) != 1) {
    *why = "not an IPv4 address";
    return false;
  }
  const uint32_t v = ntohl(a.s_addr);
  const uint32_t first = v >> 24;
  if (first == 0) {
    *why = "unspecified";
  } else if (first == 127) {
    *why = "loopback";
  } else if (first >= 224 && first < 240) {
    *why = "multicast";
  } else if (first >= 240) {
    *why = v == 0xFFFFFFFFu ? "broadcast" : "reserved";
  } else if (std::find(hostAddrs.begin(), hostAddrs.end(), tep) != hostAddrs.end()) {
    *why = "one of the host's own addresses";
  } else {
    return true;
  }
  return false;
}

std::string BoundedBindingServers(const std::string& tls, size_t* listed, size_t* used) {
  std::string kept;
  *listed = 0;
  *used = 0;
  for (size_t start = 0;;) {
    const size_t comma = tls.find(',', start);
    const size_t end = comma == std::string::npos ? tls.size() : comma;
    ++*listed;
    if (*used < kMaxBindingServers && end - start <= kMaxBindingServerText) {
      if ((*used)++ > 0) kept += ',';
      kept.append(tls, start, end - start);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return kept;
}

std::optional<CeaRegResp> DecodeCeaRegResp(const std::string& body, std::string* err) {
  // "otherAttrs" is copied through text, which walks it recursively: a reply nested deeper
  // than any real one is refused before it is parsed.
  if (!util::NestingWithin(body, kMaxRegReplyDepth)) {
    *err = "the reply nests deeper than " + std::to_string(kMaxRegReplyDepth);
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    *err = "invalid JSON";
    return std::nullopt;
  }
  CeaRegResp r;
  if (j.is_null()) return r;
  if (!j.is_object()) {
    *err = std::string("the reply is a ") + j.type_name() + ", not an object";
    return std::nullopt;
  }
  if (!TextMember(j, "tls", &r.TlsPubIps, err)) return std::nullopt;
  auto dp = j.find("dp");
  if (dp == j.end() || dp->is_null()) return r;
  if (!dp->is_object()) {
    *err = std::string("\"dp\" is a ") + dp->type_name() + ", not an object";
    return std::nullopt;
  }
  DataPlaneBean& b = r.DpBean;
  const std::pair<const char*, std::string*> texts[] = {
      {"model", &b.Model},       {"serialNo", &b.SerialNo},         {"tepIP", &b.TepIP},
      {"publicIP", &b.PublicIP}, {"hostName", &b.HostName},         {"nodeId", &b.NodeId},
      {"version", &b.Version},   {"status", &b.Status},             {"tenantId", &b.TenantId},
      {"resourceType", &b.ResourceType}, {"locType", &b.LocType}};
  for (const auto& [key, out] : texts)
    if (!TextMember(*dp, key, out, err)) return std::nullopt;
  auto attrs = dp->find("otherAttrs");
  if (attrs != dp->end() && !attrs->is_null()) {
    if (!attrs->is_object()) {
      *err = std::string("\"otherAttrs\" is a ") + attrs->type_name() + ", not an object";
      return std::nullopt;
    }
    b.IpAllocAttrs = nlohmann::ordered_json::parse(attrs->dump());
  }
  return r;
}

bool detail::ParseSignalTime(const std::string& s, int64_t* out) { return ParseIntBase0(s, out); }

}  // namespace device
