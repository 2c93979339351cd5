// What the device inventory reads of this machine: the network interfaces (getifaddrs),
// the host name, the OS release (/etc/os-release), the kernel release and boot time
// (/proc), and the firmware's product, chassis, BIOS and board data (/sys/class/dmi/id).
// The text parsers take the file contents so tests and fuzzers feed them directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One interface as the system lists it.
struct NetIf {
  std::string name;
  unsigned index = 0;
  bool loopback = false;
  std::string mac;                 // "aa:bb:cc:dd:ee:ff" in lower case; "" when it has none
  std::vector<std::string> addrs;  // "address/prefix-length", IPv4 and IPv6
  bool operator==(const NetIf&) const = default;
};

// Every interface with its hardware address and addresses, in index order.
std::vector<NetIf> ListInterfaces();

// The host name; "" when it cannot be read.
std::string HostName();

// KEY=value lines of an os-release text; values unquoted ("..." or '...', with the
// backslash escapes the format allows); comments, blank and malformed lines skipped.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);

// The "btime" of a /proc/stat text (Unix seconds); 0 when missing or malformed.
int64_t BootTimeFromProcStat(std::string_view procStat);

// Facts of the running system, read under root ("/" in production).
struct HostFacts {
  std::string hostName;
  std::string osName;    // PRETTY_NAME, else NAME and VERSION
  std::string kernel;    // /proc/sys/kernel/osrelease
  int64_t bootTime = 0;  // Unix seconds
};
HostFacts ReadHostFacts(const std::string& root = "/");

// The firmware's identity files of dmiDir that the inventory uses, by file name
// ("sys_vendor", "product_name", "product_version", "product_serial", "product_uuid",
// "product_family", "chassis_vendor", "chassis_serial", "bios_version", "board_serial",
// "board_version"), each value trimmed. Files that are missing, unreadable (some are
// root-only) or empty are left out.
std::map<std::string, std::string> ReadDmi(const std::string& dmiDir = "/sys/class/dmi/id");

// A firmware value with surrounding white space removed and at most 256 bytes kept.
std::string TrimDmiValue(std::string_view raw);

}  // namespace platform
