// Configuration messages from heartbeat replies and framed requests: decoding of the
// heartbeat's configuration array and the appliers of tunnel, key and overlay messages.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "dplanemgmt/schema.h"

namespace dplanemgmt {

// Message types shared by the heartbeat array and the framed requests.
inline constexpr int kMsgPgi = 0;
inline constexpr int kMsgPolicy = 1;
inline constexpr int kMsgContract = 2;
inline constexpr int kMsgTunnel = 4;
inline constexpr int kMsgKey = 5;
inline constexpr int kMsgOverlay = 8;
inline constexpr int kMsgGlobal = 12;
inline constexpr int kMsgUnknown = 9999;

// The largest configuration text handled; a heartbeat reply is bounded by the cloud
// client already, this keeps a caller that is not from growing without end.
inline constexpr size_t kMaxPolicyMsgBytes = 16u << 20;

// The deepest nesting of arrays and objects a configuration text may have; real ones have
// a handful of levels. Masking, dumping and re-encoding descend one call per level, so
// deeper text is refused before it is walked.
inline constexpr size_t kMaxJsonDepth = 100;

// True when no array or object in text nests deeper than limit (strings are skipped; the
// text need not be valid JSON).
bool JsonDepthWithin(std::string_view text, size_t limit);

// The longest key text (either key of a key message) taken: no algorithm needs more than
// 128 hex digits.
inline constexpr size_t kMaxKeyTextBytes = 256;

// The longest tunnel name kept (a DNS name's length); a longer one is cut.
inline constexpr size_t kMaxTunnelNameBytes = 253;

// The tunnel port used when a message carries none.
inline constexpr uint16_t kDefaultTunnelPort = 6080;

// The decoding options handed to each handler; only the undeclared-member setting is used.
struct UnmarshalOptions {
  bool DiscardUnknown = true;
};

// Decodes a configuration text (after the "IPV4" correction) as a JSON array whose
// elements are objects or null; a bare null is an empty array. "" on success, else the
// error, with arr left empty.
std::string ParsePolicyArray(std::string_view text, nlohmann::json& arr);

// The message type and compact JSON text of the value an element carries, or
// (kMsgUnknown, "") for an element with no known key or a null value.
std::pair<int, std::string> extractPolicyMsg(const nlohmann::json& m);

// Each returns "" or the decoding error of text.
std::string handleTunnelMsg(const UnmarshalOptions& o, std::string_view text);
std::string handleEncrKeyMsg(const UnmarshalOptions& o, std::string_view text);
std::string handleOverlayMsg(const UnmarshalOptions& o, std::string_view text);
std::string handleGlobalMsg(const UnmarshalOptions& o, std::string_view text);

// The appliers, shared with the framed requests.
void processTunnelMsg(const Tunnel& tun);
void processKeyMsg(const Key& k);
void processOverlayMsg(const OverlayRoute& ovroute);

// An IPv4 or IPv6 address, "/" and a prefix length in range; host bits may be set.
bool IsCidr(std::string_view s);

}  // namespace dplanemgmt
