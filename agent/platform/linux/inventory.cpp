/*
 * Gathers facts about the host: network interfaces with their addresses and hardware addresses,
 * the host name, OS name, kernel release and boot time, and DMI hardware strings. ReadHostFacts
 * and ReadDmi take a root or directory, so the same reads can run against another file tree.
 * ParseOsRelease and BootTimeFromProcStat work on text alone. Every file is read through
 * ReadSmallFile with a size cap, and a missing file gives "", which leaves the matching field
 * empty or zero.
 */
#include "platform/linux/inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

int PrefixLen(const sockaddr* mask) {
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Anything that is not AF_INET is read as IPv6; ListInterfaces passes only those two families.
std::string AddrText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Reads at most limit bytes; a file that cannot be opened and an empty one both give "".
std::string ReadSmallFile(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string s(limit, '\0');
  f.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// The os-release value syntax: a shell-like string, quoted or not.
bool Unquote(std::string_view v, std::string& out) {
  out.clear();
  if (v.empty()) return true;
  char q = v.front();
  if (q != '"' && q != '\'') {
    // Unquoted values may not hold blanks or quotes.
    for (char c : v) {
      if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`') return false;
    }
    out = v;
    return true;
  }
  // A lone quote character or a value without its closing quote fails.
  if (v.size() < 2 || v.back() != q) return false;
  v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (q == '"' && c == '\\' && i + 1 < v.size() &&
        std::string_view("\\$\"`").find(v[i + 1]) != std::string_view::npos) {
      out += v[++i];
    } else if (c == q) {
      return false;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

// getifaddrs lists an interface once per address; entry finds or appends the record for a name, so
// every address of one interface lands in a single NetIf. The search is linear over the interfaces
// found so far.
std::vector<NetIf> ListInterfaces() {
  std::vector<NetIf> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  auto entry = [&out](const char* name) -> NetIf& {
    for (auto& n : out) {
      if (n.name == name) return n;
    }
    NetIf n;
    n.name = name;
    // if_nametoindex gives 0 for a name it does not know; a later AF_PACKET entry can still set
    // the index.
    n.index = if_nametoindex(name);
    out.push_back(std::move(n));
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetIf& n = entry(a->ifa_name);
    // ORed over all entries, so any entry flagged loopback marks the interface.
    n.loopback = n.loopback || (a->ifa_flags & IFF_LOOPBACK);
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_ifindex > 0) n.index = static_cast<unsigned>(ll->sll_ifindex);
      bool zero = true;
      for (int k = 0; k < 6; ++k) zero = zero && ll->sll_addr[k] == 0;
      // An all-zero address (loopback) is no hardware address.
      if (ll->sll_halen == 6 && !zero) {
        // Eighteen bytes hold six two-digit pairs, five colons and the terminating zero.
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        n.mac = buf;
      }
    } else if (fam == AF_INET || fam == AF_INET6) {
      std::string text = AddrText(a->ifa_addr);
      int plen = a->ifa_netmask ? PrefixLen(a->ifa_netmask) : -1;
      n.addrs.push_back(plen >= 0 ? text + "/" + std::to_string(plen) : text);
    }
  }
  freeifaddrs(list);
  // stable_sort keeps first-seen order among interfaces with equal indexes, such as several left
  // at 0.
  std::stable_sort(out.begin(), out.end(), [](const NetIf& a, const NetIf& b) { return a.index < b.index; });
  return out;
}

std::string HostName() {
  char buf[256] = {0};
  // Passing one byte less than the buffer keeps its last byte zero, so a name that fills it still
  // ends.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Takes one KEY=value per line after trimming. Blank lines, comments, lines without a key, keys
// with anything but letters, digits and underscore, and values Unquote rejects are skipped. A
// later duplicate key overwrites an earlier one.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    std::string key = t.substr(0, eq);
    bool keyOk = std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    std::string val;
    if (!keyOk || !Unquote(std::string_view(t).substr(eq + 1), val)) continue;
    out[key] = val;
  }
  return out;
}

// Returns the number after "btime " on the first such line. It returns 0 when there is no such
// line, or when the value is empty, not all digits, or longer than 18 digits; 18 digits cannot
// overflow int64_t.
int64_t BootTimeFromProcStat(std::string_view procStat) {
  size_t pos = 0;
  while (pos < procStat.size()) {
    size_t nl = procStat.find('\n', pos);
    std::string_view line = procStat.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? procStat.size() : nl + 1;
    if (line.substr(0, 6) != "btime ") continue;
    std::string_view v = line.substr(6);
    if (v.empty() || v.size() > 18) return 0;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

HostFacts ReadHostFacts(const std::string& root) {
  HostFacts f;
  // A trailing "/" lets paths join as r + "etc/os-release"; "/mnt/img" becomes "/mnt/img/", and an
  // empty root becomes "/".
  std::string r = root.empty() || root.back() != '/' ? root + "/" : root;
  // For the live root the name comes from gethostname; for any other root it is read from that
  // tree's proc file.
  f.hostName = root == "/" ? HostName() : Trim(ReadSmallFile(r + "proc/sys/kernel/hostname", 256));
  std::string osr = ReadSmallFile(r + "etc/os-release", 64 * 1024);
  // usr/lib/os-release is read only when etc/os-release is missing or empty.
  if (osr.empty()) osr = ReadSmallFile(r + "usr/lib/os-release", 64 * 1024);
  auto kv = ParseOsRelease(osr);
  // PRETTY_NAME wins; otherwise NAME is used, followed by a space and VERSION when that is set, so
  // NAME=Foo and VERSION=2 give "Foo 2".
  if (!kv["PRETTY_NAME"].empty()) {
    f.osName = kv["PRETTY_NAME"];
  } else if (!kv["NAME"].empty()) {
    f.osName = kv["NAME"] + (kv["VERSION"].empty() ? "" : " " + kv["VERSION"]);
  }
  f.kernel = Trim(ReadSmallFile(r + "proc/sys/kernel/osrelease", 256));
  f.bootTime = BootTimeFromProcStat(ReadSmallFile(r + "proc/stat", 1 << 20));
  return f;
}

// Trims at most the first 4096 bytes and keeps at most 256 bytes of the result.
std::string TrimDmiValue(std::string_view raw) {
  std::string t = Trim(raw.substr(0, std::min<size_t>(raw.size(), 4096)));
  if (t.size() > 256) t.resize(256);
  return t;
}

// Only non-empty values are stored, so a file that is missing, unreadable or blank leaves its key
// out of the map.
std::map<std::string, std::string> ReadDmi(const std::string& dmiDir) {
  static const char* const kFiles[] = {"sys_vendor",   "product_name",   "product_version", "product_serial",
                                       "product_uuid", "product_family", "chassis_vendor",  "chassis_serial",
                                       "bios_version", "board_serial",   "board_version"};
  std::map<std::string, std::string> out;
  for (const char* f : kFiles) {
    std::string v = TrimDmiValue(ReadSmallFile(dmiDir + "/" + f, 4096));
    if (!v.empty()) out[f] = v;
  }
  return out;
}

}  // namespace platform
