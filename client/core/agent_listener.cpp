#include "core/agent_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace agentlistener {

namespace {

constexpr unsigned kListen = 0x0A;

bool hexValue(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

bool decimalValue(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "0100007F:2383" (IPv4) or 32 hex digits ":" port (IPv6). The table prints each 32-bit word of
// the address as the number its bytes make in this machine's order; copying the number back
// gives the bytes as they go on the wire.
bool address(std::string_view text, std::array<uint8_t, 16>* bytes, size_t* length, uint16_t* port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32) || text.size() != colon + 5) return false;
  uint32_t p;
  if (!hexValue(text.substr(colon + 1), &p)) return false;
  for (size_t w = 0; w < colon / 8; ++w) {
    uint32_t v;
    if (!hexValue(text.substr(w * 8, 8), &v)) return false;
    std::memcpy(bytes->data() + w * 4, &v, sizeof v);
  }
  *length = colon / 2;
  *port = static_cast<uint16_t>(p);
  return true;
}

// Whether a listener bound to this address takes connections to 127.0.0.1 or ::1.
bool takesLoopback(const std::array<uint8_t, 16>& a, size_t length) {
  static constexpr uint8_t kLoop4[4] = {127, 0, 0, 1};
  static constexpr uint8_t kAny4[4] = {0, 0, 0, 0};
  static constexpr uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kAny6[16] = {};
  static constexpr uint8_t kMapped6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (length == 4) return std::memcmp(a.data(), kLoop4, 4) == 0 || std::memcmp(a.data(), kAny4, 4) == 0;
  return std::memcmp(a.data(), kLoop6, 16) == 0 || std::memcmp(a.data(), kAny6, 16) == 0 ||
         std::memcmp(a.data(), kMapped6, 16) == 0;
}

// The next field of a line separated by blanks; empty at the line's end.
std::string_view nextField(std::string_view line, size_t* at) {
  while (*at < line.size() && (line[*at] == ' ' || line[*at] == '\t')) ++*at;
  const size_t start = *at;
  while (*at < line.size() && line[*at] != ' ' && line[*at] != '\t') ++*at;
  return line.substr(start, *at - start);
}

// "   0: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 ..."
// sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid.
void scanLine(std::string_view line, uint16_t port, uint32_t owner, Listeners* out) {
  size_t at = 0;
  std::string_view f[8];
  for (auto& field : f) {
    field = nextField(line, &at);
    if (field.empty()) return;
  }
  const std::string_view sl = f[0];
  if (sl.size() < 2 || sl.back() != ':') return;
  uint32_t slot;
  if (!decimalValue(sl.substr(0, sl.size() - 1), &slot)) return;
  std::array<uint8_t, 16> local{};
  size_t length;
  uint16_t localPort;
  uint32_t state, uid;
  if (!address(f[1], &local, &length, &localPort) || f[3].size() != 2 || !hexValue(f[3], &state) ||
      !decimalValue(f[7], &uid))
    return;
  if (state != kListen || localPort != port || !takesLoopback(local, length)) return;
  if (uid == owner) {
    ++out->byOwner;
  } else if (out->byOthers++ == 0) {
    out->otherUid = uid;
  }
}

void readTable(const char* path, std::string* text) {
  text->clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  constexpr size_t kChunk = 64 * 1024;
  while (text->size() < kMaxTableBytes) {
    const size_t had = text->size();
    text->resize(had + std::min(kChunk, kMaxTableBytes - had));
    const ssize_t n = ::read(fd, text->data() + had, text->size() - had);
    if (n < 0 && errno == EINTR) {
      text->resize(had);
      continue;
    }
    text->resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

void scanTable(std::string_view table, uint16_t port, uint32_t owner, Listeners* out) {
  while (!table.empty()) {
    const size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    scanLine(line, port, owner, out);
    if (end == std::string_view::npos) break;
    table.remove_prefix(end + 1);
  }
}

Listeners scanSystem(uint16_t port, uint32_t owner) {
  Listeners found;
  std::string text;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    readTable(path, &text);
    // A line cut by the bound is left out whole.
    if (text.size() == kMaxTableBytes) text.resize(text.rfind('\n') + 1);
    scanTable(text, port, owner, &found);
  }
  return found;
}

}  // namespace agentlistener
