// The session's parsers of outside input: the heartbeat reply and the registration reply
// from the cloud with the check of its tunnel address and the bound of its binding servers,
// and the stop time of the restart check from the properties file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/device/attach.h"
#include "common/device/heartbeat.h"
#include "common/device/session_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  device::HeartbeatReply r = device::ParseHeartbeatReply(in);
  if (r.Config.find(">|<") != std::string::npos) std::abort();  // pieces never hold the separator
  if (r.Config.size() > size || r.SeqNum.find('=') != std::string::npos) std::abort();
  if (!r.HasSeqNum && r.SeqNum != "0") std::abort();
  if (r.ExitRetry() && r.HasConfig()) std::abort();

  std::string err;
  auto reg = device::DecodeCeaRegResp(in, &err);
  if (!reg && err.empty()) std::abort();  // a refusal always says why
  // The tunnel address check: a usable address is a short dotted text, a refusal says why.
  for (const std::string& tep : {in, reg ? reg->DpBean.TepIP : std::string()}) {
    std::string why;
    const bool usable = device::UsableTunAddress(tep, {"192.0.2.1"}, &why);
    if (usable != why.empty() || (usable && (tep.size() > 15 || tep.find_first_not_of("0123456789.") != std::string::npos)))
      std::abort();
  }

  // The binding servers: at most the bound of them, each no longer than an address's text, and
  // a list within both bounds stays as it is.
  for (const std::string& tls : {in, reg ? reg->TlsPubIps : std::string()}) {
    size_t listed = 0, used = 0;
    const std::string kept = device::BoundedBindingServers(tls, &listed, &used);
    if (listed != static_cast<size_t>(std::count(tls.begin(), tls.end(), ',')) + 1 || used > listed ||
        used > device::kMaxBindingServers || kept.size() > tls.size())
      std::abort();
    size_t entries = 0, longest = 0, entry = 0;
    for (char c : kept + ",") {
      if (c != ',') {
        ++entry;
        continue;
      }
      ++entries;
      longest = std::max(longest, entry);
      entry = 0;
    }
    if (longest > device::kMaxBindingServerText || (used > 0 && entries != used)) std::abort();
    if (used == listed && kept != tls) std::abort();
  }

  int64_t v = 0;
  bool ok = device::detail::ParseSignalTime(in, &v);
  bool digits = !in.empty() && in.size() <= 18 && in[0] != '0';
  for (char c : in) digits = digits && c >= '0' && c <= '9';
  if (digits && (!ok || v != std::strtoll(in.c_str(), nullptr, 10))) std::abort();
  return 0;
}
