// The parsers of outside text behind the device inventory: report sections, firmware
// table blocks and the interface tables.
#include "common/device/inventory.h"
#include "util/log.h"
#include "util/utils.h"

namespace device {

namespace {

// Go's \s: the white space of the report patterns.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "^\s*([^:]+):\s*(.+)\s*$" on one line, with the backtracking that pattern has: a key
// may be the last blank before a leading ":", and a value of blanks only keeps one.
bool MatchKeyValue(const std::string& line, std::string& key, std::string& value) {
  size_t ws = 0;
  while (ws < line.size() && IsSpace(line[ws])) ++ws;
  size_t colon = line.find(':', ws);
  if (colon == std::string::npos) return false;
  size_t keyStart = ws;
  if (colon == ws) {
    if (ws == 0) return false;
    keyStart = ws - 1;
  }
  std::string rest = line.substr(colon + 1);
  if (rest.empty()) return false;
  size_t v = 0;
  while (v < rest.size() && IsSpace(rest[v])) ++v;
  if (v == rest.size()) v = rest.size() - 1;
  key = line.substr(keyStart, colon - keyStart);
  value = rest.substr(v);
  return true;
}

bool StartsWithHeader(const std::string& line, const std::string& header, bool atStart) {
  size_t ws = 0;
  if (!atStart) {
    while (ws < line.size() && IsSpace(line[ws])) ++ws;
  }
  return line.compare(ws, header.size(), header) == 0;
}

}  // namespace

std::map<std::string, std::string> parseInfo(const std::vector<std::string>& lines, const std::string& header,
                                             bool headerAtStart) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < lines.size() && !StartsWithHeader(lines[i], header, headerAtStart)) ++i;
  if (i == lines.size()) return out;
  for (++i; i < lines.size(); ++i) {
    std::string k, v;
    if (!MatchKeyValue(lines[i], k, v)) break;
    out[k] = v;
  }
  return out;
}

std::map<std::string, std::string> parseDarwinReport(std::string_view report) {
  std::vector<std::string> lines = util::splitByLines(report);
  auto hw = parseInfo(lines, "Hardware Overview:");
  for (auto& [k, v] : parseInfo(lines, "System Software Overview:")) hw[k] = v;
  return hw;
}

std::map<std::string, std::string> parseLxInfo(std::string_view report) {
  return parseInfo(util::splitByLines(report), "System Information", true);
}

NifTables BuildNifTables(const std::vector<platform::NetIf>& ifs) {
  NifTables t;
  for (const auto& n : ifs) {
    if (n.mac.empty()) continue;  // loopback and tunnel interfaces have no hardware address
    for (const auto& a : n.addrs) {
      size_t slash = a.find('/');
      std::string ip = a.substr(0, slash);
      std::string plen = slash == std::string::npos ? "" : a.substr(slash + 1);
      bool numeric = !plen.empty() && plen.size() <= 3 && plen.find_first_not_of("0123456789") == std::string::npos;
      if (!numeric) {
        LOG_ERROR("************* IP ADDR W/O Subnet", a);
        continue;
      }
      auto [it, fresh] = t.byMac.try_emplace(n.mac);
      if (fresh) {
        it->second.Name = n.name;
        it->second.Mac = n.mac;
      }
      t.macByIp[ip] = n.mac;
      // The family decides, not the prefix length: an IPv6 prefix may well be /32 or shorter.
      if (ip.find(':') == std::string::npos) {
        it->second.IpV4s[a] = true;
      } else {
        it->second.IpV6s[a] = true;
      }
    }
  }
  return t;
}

std::string DottedMac(const std::string& mac) {
  std::string s = mac;
  for (char& c : s) {
    if (c == ':') c = '.';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace device
