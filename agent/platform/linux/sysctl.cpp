// Kernel settings under /proc/sys, with the record of IPv6 switched off, and the boot time
// from /proc/stat.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/oshooks_linux.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace platform {

namespace {

// The current value is compared with this string after trimming. Any other value, larger ones such
// as 67108864 included, is overwritten.
constexpr const char* kSockBufLimit = "16777216";

// Reads the whole file and strips leading and trailing spaces, tabs and line ends. An all-blank
// file gives "" and still counts as read. Returns false only when the file cannot be opened.
bool ReadTrimmed(const std::string& path, std::string* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  *out = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  return true;
}

// Writes the value with a line feed. The flush makes a write error on a /proc file show in the
// stream state returned here.
bool WriteValue(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  if (!f) return false;
  f << value << "\n";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

// Each key is handled on its own. One that cannot be read or written is logged and skipped, and
// one already equal is left untouched.
void SetSocketBufferLimits(const std::string& procSys) {
  for (const char* key : {"rmem_max", "wmem_max"}) {
    std::string path = procSys + "/net/core/" + key;
    std::string cur;
    if (!ReadTrimmed(path, &cur)) {
      LOG_INFO("Error while retrieving net.core.", key, ". err: cannot read ", path);
      continue;
    }
    LOG_INFO("Existing net.core.", key, " value is ", cur);
    if (cur == kSockBufLimit) continue;
    if (!WriteValue(path, kSockBufLimit)) {
      LOG_INFO("Error while setting net.core.", key, ". err: cannot write ", path);
      continue;
    }
    LOG_INFO("Successfully set net.core.", key, " value as ", kSockBufLimit);
  }
}

bool ValidIfName(std::string_view name) {
  // 15 is the kernel's name limit without its terminating NUL. "." and ".." are refused because
  // the name becomes a path component under procSys.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  using namespace std::literals;
  // The sv literal keeps the embedded NUL in the set; a plain char* would end at it and let a NUL
  // through.
  return name.find_first_of("/: \t\n\v\f\r\0"sv) == std::string_view::npos;
}

// Splits on '\n' only, so "eth0\r" fails validation, since \r is white space, and counts as
// skipped. Empty lines are ignored without counting. Once kMaxV6Records distinct names are found,
// the rest is neither read nor counted.
std::vector<std::string> ParseV6Record(std::string_view text, size_t* skipped) {
  std::vector<std::string> names;
  size_t bad = 0;
  while (!text.empty() && names.size() < kMaxV6Records) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!ValidIfName(line)) {
      bad += !line.empty();
    } else if (std::find(names.begin(), names.end(), line) == names.end()) {
      names.emplace_back(line);
    }
  }
  if (skipped) *skipped = bad;
  return names;
}

V6Switch::V6Switch(std::string procSys, std::string recordFile)
    : procSys_(std::move(procSys)), recordFile_(std::move(recordFile)) {}

std::string V6Switch::ConfPath(const std::string& ifName) const { return procSys_ + "/net/ipv6/conf/" + ifName; }

// Only the first kMaxV6RecordBytes bytes are parsed. gcount trims the buffer to what was actually
// read, so a short file leaves no trailing NULs. A missing file gives no names.
std::vector<std::string> V6Switch::ReadRecord() const {
  std::ifstream f(recordFile_, std::ios::binary);
  if (!f) return {};
  std::string text(kMaxV6RecordBytes, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  size_t skipped = 0;
  std::vector<std::string> names = ParseV6Record(text, &skipped);
  if (skipped > 0) LOG_ERROR("IPv6 record ", recordFile_, ": ", skipped, " lines that name no interface skipped");
  return names;
}

// An empty list deletes the record instead of writing an empty file, and a record already gone is
// no error.
void V6Switch::SaveRecord(const std::vector<std::string>& names) const {
  if (names.empty()) {
    if (std::remove(recordFile_.c_str()) != 0 && errno != ENOENT)
      LOG_ERROR("IPv6 record ", recordFile_, " not removed: ", std::strerror(errno));
    return;
  }
  std::string text;
  for (const auto& n : names) text += n + "\n";
  if (std::string err = util::WriteFileAtomic(recordFile_, text, 0600); !err.empty())
    LOG_ERROR("IPv6 record not saved (IPv6 comes back on at the agent's stop, not after a crash): ", err);
}

// The order is: validate, read the setting, record the name, then write "1". Only a value of
// exactly "0" is changed, so an interface already off is neither recorded nor later restored. If
// the write fails, the name is taken back out of the record.
bool V6Switch::Disable(const std::string& ifName) {
  LOG_INFO("disableIPv6 ", ifName);
  if (ifName.empty()) return true;
  if (!ValidIfName(ifName)) {
    LOG_ERROR("v6 disable failed: not an interface name: ", ifName);
    return false;
  }
  const std::string path = ConfPath(ifName) + "/disable_ipv6";
  // The lock spans the read, record and write as well as off_, so a concurrent Restore cannot
  // clear the record between recording and writing.
  std::lock_guard<std::mutex> l(mu_);
  std::string cur;
  if (!ReadTrimmed(path, &cur)) {
    LOG_ERROR("v6 disable failed: cannot read ", path);
    return false;
  }
  if (cur != "0") {
    LOG_INFO("IPv6 is off on ", ifName, " already; left as it is");
    return true;
  }
  // Recorded before the change, so that a crash right after it still finds the interface.
  std::vector<std::string> rec = ReadRecord();
  if (std::find(rec.begin(), rec.end(), ifName) == rec.end()) {
    if (rec.size() < kMaxV6Records) {
      rec.push_back(ifName);
      SaveRecord(rec);
    } else {
      LOG_ERROR("IPv6 record full; ", ifName, " comes back on at the agent's stop, not after a crash");
    }
  }
  if (!WriteValue(path, "1")) {
    LOG_ERROR("v6 disable failed: cannot write ", path);
    rec.erase(std::remove(rec.begin(), rec.end(), ifName), rec.end());
    SaveRecord(rec);
    return false;
  }
  // off_ keeps the name even when the record was full or could not be saved, so Restore in this
  // process still switches it back on.
  if (std::find(off_.begin(), off_.end(), ifName) == off_.end()) off_.push_back(ifName);
  LOG_INFO("v6 disable command was run successfully: ", ifName);
  return true;
}

// Merges the record with off_ and writes "0" for each name. Names whose conf directory is gone are
// dropped. Names that cannot be written stay, up to kMaxV6Records, in both off_ and the record.
// With nothing to restore and no record file, it returns without touching anything.
void V6Switch::Restore() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> names = ReadRecord();
  for (const auto& n : off_)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  if (names.empty() && !util::PathExists(recordFile_)) return;
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (!util::PathExists(ConfPath(n))) {
      LOG_INFO("IPv6 of ", n, " not switched back on: the interface is gone");
    } else if (!WriteValue(ConfPath(n) + "/disable_ipv6", "0")) {
      LOG_ERROR("IPv6 of ", n, " not switched back on: cannot write ", ConfPath(n), "/disable_ipv6");
      if (kept.size() < kMaxV6Records) kept.push_back(n);
    } else {
      LOG_INFO("Switched IPv6 back on for ", n);
    }
  }
  off_ = kept;
  SaveRecord(kept);
}

// Subtracts btime from now: btime 1700000000 with now 1700000600 gives 600. A non-numeric or
// non-positive btime ends the scan with 0 instead of looking for a later btime line.
int64_t UptimeFromProcStat(std::string_view procStat, int64_t nowUnix) {
  std::istringstream in{std::string(procStat)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    int64_t boot = 0;
    try {
      boot = std::stoll(line.substr(6));
    } catch (const std::exception&) {
      boot = 0;
    }
    if (boot <= 0) break;
    LOG_INFO("bootupTime: ", boot, "  currentTime: ", nowUnix, "  uptimeInSec: ", nowUnix - boot);
    return nowUnix - boot;
  }
  LOG_INFO("Error in retrieving boottime");
  return 0;
}

}  // namespace platform
