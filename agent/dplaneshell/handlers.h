// Helpers of the shell's commands that tests reach directly.
#pragma once

#include <string>

#include "dplane/tunnel.h"
#include "dplaneshell/wire.h"

namespace dplaneshell {

extern const char* const kCopyright;

// What the tunnel listings show of a key: "sha256:" and the first 8 hex digits of the
// key text's SHA-256, or "" for no key.
std::string MaskKey(const std::string& key);
// A tunnel view record as the listings send it; without full only the tunnel, its sequence
// number and its traffic counts (the TLS listing).
Value TunnelValue(const dplane::CovxlanTun& t, bool full);

}  // namespace dplaneshell
