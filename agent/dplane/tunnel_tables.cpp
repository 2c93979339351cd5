/*
 * Defines the process-wide tunnel tables and the encryption switch, and parses IPv4 or IPv6 text
 * into the 16-byte address form the tunnel record keeps.
 */
#include "dplane/tunnel_tables.h"

#include <arpa/inet.h>

#include <cstring>

namespace dplane {

std::atomic<bool> EncrDisable{false};

IndexTable<TepRef>& remTeps = *new IndexTable<TepRef>();
IndexTable<KeyParams>& remIngressKeys = *new IndexTable<KeyParams>();
IndexTable<KeyParams>& remEgressKeys = *new IndexTable<KeyParams>();
IndexTable<std::string>& TunnelIdxDescriptionMap = *new IndexTable<std::string>();

std::optional<IpAddr16> ParseIpAddr(const std::string& text) {
  IpAddr16 a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = 0xFF;
    a[11] = 0xFF;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace dplane
