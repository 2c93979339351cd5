// Name lookups, the system's DNS servers and the DNS cache flush.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "platform/linux/commands.h"
#include "platform/linux/oshooks_linux.h"
#include "util/log.h"
#include "util/resolver.h"

namespace platform {

// Returns each distinct IPv4 address of host in getaddrinfo's order. An invalid name or a failed
// lookup is logged and yields an empty list; only AF_INET is asked for, so a host with IPv6
// addresses alone resolves to nothing.
std::vector<std::string> ResolveHost(const std::string& host) {
  if (!util::IsValidHostName(host)) {
    LOG_ERRORF("DNS resolution %s failed. err = %s", host, "invalid host name");
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    LOG_ERRORF("DNS resolution %s failed. err = %s", host, gai_strerror(rc));
    return {};
  }
  std::vector<std::string> out;
  // seen keeps the first of any address listed more than once, so the order stays that of the
  // lookup.
  std::unordered_set<std::string> seen;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    if (seen.insert(buf).second) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// Collects the address of each "nameserver" line in file order, skipping lines with another first
// word, no address, or an address that is not a valid IP once its zone is cut off.
std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, addr;
    if (!(words >> key) || key != "nameserver" || !(words >> addr)) continue;
    // An IPv6 server may carry a zone ("fe80::1%eth0").
    std::string bare = addr.substr(0, addr.find('%'));
    if (!util::IsValidIP(bare)) continue;
    // Duplicates are compared with the zone included, and the zone stays in the result:
    // "nameserver fe80::1%eth0" is checked as "fe80::1" but listed as "fe80::1%eth0".
    if (seen.insert(addr).second) out.push_back(addr);
  }
  return out;
}

bool IsLocalStub(const std::string& ip) { return ip == "127.0.0.53" || ip == "127.0.0.54"; }

namespace {
// Network managers write resolv.conf from what DHCP servers hand out, and the resolver uses
// only its first few servers: a longer file is read up to its last whole line within this.
constexpr size_t kResolvConfLimit = 64 * 1024;

std::string ReadResolvConf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // One byte past the limit is requested to tell a file of exactly kResolvConfLimit bytes from a
  // longer one. A missing file reads nothing, leaving the string empty.
  std::string s(kResolvConfLimit + 1, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  if (s.size() > kResolvConfLimit) s.resize(s.rfind('\n', kResolvConfLimit - 1) + 1);  // none: nothing
  return s;
}
}  // namespace

std::vector<std::string> DnsServersFrom(const std::string& resolvConf, const std::string& upstreamConf) {
  std::vector<std::string> servers = ParseResolvConf(ReadResolvConf(resolvConf));
  // The upstream file is read only when every listed server is a local stub; an empty list does
  // not count, so it is returned empty. If the upstream file yields nothing, the stub addresses
  // stay.
  bool onlyStub = !servers.empty() && std::all_of(servers.begin(), servers.end(), IsLocalStub);
  if (onlyStub) {
    std::vector<std::string> upstream = ParseResolvConf(ReadResolvConf(upstreamConf));
    if (!upstream.empty()) servers = upstream;
  }
  LOG_DEBUG("DNS servers: ", servers);
  return servers;
}

void FlushDnsCache() {
  LOG_INFO("Cleaning up DNS cache");
  bool found = false;
  // The fixed directories are checked for an executable resolvectl, while RunCommand itself finds
  // the program through PATH.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/resolvectl").c_str(), X_OK) == 0) found = true;
  }
  if (!found) {
    LOG_INFO("No local DNS cache service to flush");
    return;
  }
  CommandResult r = RunCommand("resolvectl", {"flush-caches"}, std::chrono::seconds(5));
  // A failure is logged together with the command's standard error and otherwise ignored.
  if (!r.error.empty()) LOG_ERROR("resolvectl flush-caches failed: ", r.error, " ", r.err);
}

}  // namespace platform
