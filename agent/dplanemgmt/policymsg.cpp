#include "dplanemgmt/policymsg.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "dplane/binding.h"
#include "dplane/log_limit.h"
#include "dplane/overlay.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_tables.h"
#include "dplanemgmt/dplanemgmt.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/secrets.h"
#include "util/utils.h"

namespace dplanemgmt {

namespace {

// The keys an element may carry its message under, in the order they are looked for.
struct ElementKey {
  const char* key;
  int type;
};
constexpr ElementKey kElementKeys[] = {
    {"OVERLAY", kMsgOverlay}, {"OverlayRoute", kMsgOverlay},    {"KEY", kMsgKey},
    {"TUNNEL", kMsgTunnel},   {"CDPDGlobalConfig", kMsgGlobal},
};

std::string CompactMasked(const nlohmann::json& v) {
  return util::log::CutForLog(
      MaskSecrets(nlohmann::ordered_json(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Above this size a configuration is shown in log lines by its first values only:
// re-indenting megabytes to show 4 KiB of them costs time and memory.
constexpr size_t kMaxReindentedBytes = 64 * 1024;
constexpr size_t kShownValues = 512;

// The first values of v (at most budget scalars) in v's structure.
nlohmann::ordered_json HeadCopy(const nlohmann::json& v, size_t& budget) {
  if (v.is_object()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end() && budget > 0; ++it) o[it.key()] = HeadCopy(*it, budget);
    return o;
  }
  if (v.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (auto it = v.begin(); it != v.end() && budget > 0; ++it) a.push_back(HeadCopy(*it, budget));
    return a;
  }
  if (budget > 0) --budget;
  return nlohmann::ordered_json(v);
}

// A configuration of textBytes bytes, parsed into v, for a log line: keys masked, at most
// util::log::kMaxLoggedText bytes of it; indent < 0 gives compact JSON, else a tab per level.
std::string HeadForLog(const nlohmann::json& v, size_t textBytes, int indent) {
  size_t budget = kShownValues;
  std::string shown = MaskSecrets(HeadCopy(v, budget)).dump(indent, '\t', false, nlohmann::json::error_handler_t::replace);
  return util::log::CutForLog(shown) + (budget == 0 ? "... (" + std::to_string(textBytes) + " bytes)" : "");
}

// text (a configuration, JSON or not) for a log line as HeadForLog shows it; "" when it is not
// JSON. Small ones keep the order of their members.
std::string ConfigForLog(const std::string& text, int indent) {
  if (!JsonDepthWithin(text, kMaxJsonDepth)) return "";
  try {
    if (text.size() <= kMaxReindentedBytes)
      return util::log::CutForLog(
          MaskSecrets(nlohmann::ordered_json::parse(text)).dump(indent, '\t', false, nlohmann::json::error_handler_t::replace));
    return HeadForLog(nlohmann::json::parse(text), text.size(), indent);
  } catch (const std::exception&) {
    return "";
  }
}

// User messages that one configuration adds per element: the first few of each kind, then,
// once the configuration is handled, one message per kind with the count of the rest, so a
// configuration of 100,000 elements does not add 100,000 lines to the list.
constexpr size_t kElementMessagesPerKind = 10;

class ElementMessages {
 public:
  ElementMessages() : outer_(current) { current = this; }
  ~ElementMessages() {
    current = outer_;
    for (const auto& [kind, n] : seen_) {
      if (n > kElementMessagesPerKind)
        util::InsertMessage(util::Sprintf("%d more messages \"%s\" for this configuration not listed",
                                          n - kElementMessagesPerKind, kind));
    }
  }
  ElementMessages(const ElementMessages&) = delete;
  ElementMessages& operator=(const ElementMessages&) = delete;

  // kind: a literal naming the message (its fixed text).
  static void Insert(std::string_view kind, const std::string& text) {
    if (current == nullptr) {
      util::InsertMessage(text);
      return;
    }
    for (auto& [k, n] : current->seen_) {
      if (k == kind) {
        if (++n <= kElementMessagesPerKind) util::InsertMessage(text);
        return;
      }
    }
    current->seen_.emplace_back(kind, 1);
    util::InsertMessage(text);
  }

 private:
  static thread_local ElementMessages* current;
  ElementMessages* outer_;
  std::vector<std::pair<std::string_view, size_t>> seen_;
};
thread_local ElementMessages* ElementMessages::current = nullptr;

void InsertElementMessage(std::string_view kind, const std::string& text) { ElementMessages::Insert(kind, text); }
void InsertElementMessage(const char* text) { ElementMessages::Insert(text, text); }

// The parser's error without the text it last read: that text may be part of a key cut
// short or malformed in the configuration, and the error goes to the log.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  return what.substr(0, what.find("; last read:"));
}

// User messages that carry configuration text (a host name, a list of tunnel ids) stay one
// short line: the message list is read line by line, and an over-long line ends it for
// every reader, hiding the messages after it.
constexpr size_t kMaxUserMessageBytes = 4096;

std::string UserMessageText(std::string s) { return util::OneLine(std::move(s), kMaxUserMessageBytes); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

bool JsonDepthWithin(std::string_view text, size_t limit) { return util::NestingWithin(text, limit); }

bool IsCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int bits = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size()) return false;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return bits >= 0 && bits <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return bits >= 0 && bits <= 128;
  return false;
}

std::pair<int, std::string> extractPolicyMsg(const nlohmann::json& m) {
  const nlohmann::json* value = nullptr;
  int type = kMsgUnknown;
  if (m.is_object()) {
    for (const auto& k : kElementKeys) {
      if (auto it = m.find(k.key); it != m.end()) {
        value = &*it;
        type = k.type;
        break;
      }
    }
  }
  if (value == nullptr || value->is_null()) {
    LOG_ERRORF("Unknown Policy Message %v", value == nullptr ? CompactMasked(m) : std::string("null"));
    return {kMsgUnknown, ""};
  }
  try {
    return {type, value->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)};
  } catch (const std::exception&) {
    LOG_ERRORF("Unable to Marshal Policy Message Json to JsonStr for msg %v", CompactMasked(*value));
    return {kMsgUnknown, ""};
  }
}

std::string handleTunnelMsg(const UnmarshalOptions&, std::string_view text) {
  if (util::LogoutInProgress.load()) {
    LOG_INFO("Ignoring Tunnel msg as Logout actions are in progress");
    return "";
  }
  Tunnel m;
  if (std::string err = DecodeJson(text, m); !err.empty()) {
    InsertElementMessage("Failed to parse tunnel msg from cCP");
    return err;
  }
  LOG_INFOF("PROTO object %v => %v\n\n", "ENCR_TUNNEL_MSG", util::log::CutForLog(MessageText(m)));
  InsertElementMessage("Received Tunnel msg from cCP", UserMessageText("Received Tunnel msg from cCP " +
                                                                       util::Sprintf("[%d] %s", m.tunnelid(),
                                                                                     m.remotehostname())));
  processTunnelMsg(m);
  return "";
}

std::string handleEncrKeyMsg(const UnmarshalOptions&, std::string_view text) {
  if (util::LogoutInProgress.load()) {
    LOG_INFO("Ignoring Key msg as Logout actions are in progress");
    return "";
  }
  Key m;
  if (std::string err = DecodeJson(text, m); !err.empty()) {
    InsertElementMessage("Failed to parse EncrKey msg from cCP");
    return err;
  }
  LOG_INFOF("PROTO object %v => %v\n\n", "ENCR_KEY_MSG", util::log::CutForLog(MessageText(m)));
  processKeyMsg(m);
  return "";
}

std::string handleOverlayMsg(const UnmarshalOptions&, std::string_view text) {
  if (util::LogoutInProgress.load()) {
    LOG_INFO("Ignoring Overlay msg as Logout actions are in progress");
    return "";
  }
  InsertElementMessage("Received Overlay Route msg from cCP");
  OverlayRoute m;
  if (std::string err = DecodeJson(text, m); !err.empty()) {
    InsertElementMessage("Failed to parse Overlay Route msg");
    return err;
  }
  LOG_INFOF("PROTO object %v => %v\n\n", "POLICY_OVERLAY_ROUTE_REQUEST_MSG", util::log::CutForLog(MessageText(m)));
  processOverlayMsg(m);
  return "";
}

std::string handleGlobalMsg(const UnmarshalOptions&, std::string_view text) {
  InsertElementMessage("Received Global Message from cCP");
  CdpdGlobalConfig m;
  if (std::string err = DecodeJson(text, m); !err.empty()) {
    InsertElementMessage("Failed to parse Global Config msg from cCP");
    return err;
  }
  LOG_INFOF("PROTO object %v => %v\n\n", "CDPD_GLOBAL_MSG", util::log::CutForLog(MessageText(m)));
  // Without a setting there is nothing to apply; the element is skipped (the user is told,
  // as for any element that cannot be handled) and the rest of the array still applies.
  if (!m.has_encrsetting()) {
    LOG_ERROR("Global configuration without encrSetting ignored");
    InsertElementMessage("Error handling policy msg");
    return "global configuration without encrSetting";
  }
  if (m.encrsetting().encrknob() == EnableEncryption::ENABLE_ENCRYPTION) {
    dplane::EncrDisable.store(false);
    CntrIncrement(mgmtEncrytionEnableMessage);
  } else {
    dplane::EncrDisable.store(true);
    CntrIncrement(mgmtEncrytionDisableMessage);
  }
  return "";
}

void processTunnelMsg(const Tunnel& tun) {
  uint16_t port = tun.remoteport() == 0 ? kDefaultTunnelPort : static_cast<uint16_t>(tun.remoteport() & 0xFFFF);
  int32_t idx = tun.tunnelid();
  if (tun.oper() == Tunnel::ADD) {
    CntrIncrement(mgmtTunnelProgram);
    // The name labels the tunnel in every view for as long as it lives: a host name's length
    // at most, cut on a character boundary.
    std::string name = tun.remotehostname();
    if (name.size() > kMaxTunnelNameBytes) {
      size_t cut = kMaxTunnelNameBytes;
      cut = util::CharacterStart(name, cut);
      name.resize(cut);
    }
    auto [ok, duplicate] =
        dplane::TunnelProgram(idx, tun.remotevtep(), port, tun.encrypt(), false, name, tun.isclosestcasedge(), 0);
    if (ok) {
      if (auto c = dplane::StunClient(); c && dplane::StunClientRunning()) c->ProgramTlSTunnel(tun.remotevtep(), idx);
    } else if (duplicate) {
      CntrIncrement(mgmtTunnelDuplicateAddIgnore);
    } else {
      CntrIncrement(mgmtTunnelProgramDataplaneFail);
      // The data plane names the index before it checks the tunnel: a refused one leaves no
      // name, or configurations of made-up indexes would add names without end.
      if (!dplane::FindTunnel(idx)) dplane::TunnelIdxDescriptionMap.Erase(idx);
    }
    dplane::TunnelProgramCachedKey(idx);
    return;
  }
  dplane::SymNatTunnelRemove(idx);
  CntrIncrement(mgmtTunnelRemove);
  if (!dplane::TunnelRemove(idx)) CntrIncrement(mgmtTunnelRemoveDataplaneFail);
}

void processKeyMsg(const Key& k) {
  bool ingress = k.dir() == Key::INGRESS;
  bool add = k.oper() == Key::ADD;
  // No algorithm takes a key of more than a few dozen hex digits. The data plane refuses a
  // longer one when it installs it, but keeps a copy for each tunnel that is not there yet
  // (a key of megabytes for a thousand ids: gigabytes): such a key is refused here already.
  const bool overlong = k.encrkey().size() > kMaxKeyTextBytes || k.hashkey().size() > kMaxKeyTextBytes;
  if (add && overlong && k.tunnelidlist_size() > 0) {
    LOG_ERRORF("Key refused: encryption key of %d and authentication key of %d characters (at most %d)",
               static_cast<int64_t>(k.encrkey().size()), static_cast<int64_t>(k.hashkey().size()),
               static_cast<int64_t>(kMaxKeyTextBytes));
  }
  std::string list;
  for (int32_t idx : k.tunnelidlist()) {
    dplane::KeyParams p;
    p.TunnelIdx = idx;
    p.IsIngress = ingress;
    p.KeyVersion = k.version();
    if (!overlong) {
      p.EncrKey = k.encrkey();
      p.AuthKey = k.hashkey();
    }
    p.EncrAlgo = k.algorithm();
    p.AuthAlgo = k.hashalgorithm();
    p.KeyId = k.keyid();
    if (add) {
      CntrIncrement(mgmtEncrKeyAdd);
      if (overlong || !dplane::KeyParamProgram(p)) CntrIncrement(mgmtEncrKeyAddDataplaneFail);
    } else {
      CntrIncrement(mgmtEncrKeyRemove);
    }
    list += " " + std::to_string(idx);
  }
  const char* prefix = add ? (ingress ? "cCP inserted Encryption Keys for TunnelId(s) "
                                      : "cCP inserted Decryption Keys for TunnelId(s) ")
                           : (ingress ? "cCP withdrew Encryption Keys for TunnelId(s) "
                                      : "cCP withdrew Decryption Keys for TunnelId(s) ");
  InsertElementMessage(prefix, UserMessageText(prefix + list));
}

void processOverlayMsg(const OverlayRoute& ovroute) {
  // One message can carry many thousands of route sets: of each kind of fault a few lines are
  // logged, and the counters count every one.
  using dplane::Suppressed;
  static dplane::LogLimiter badCidr, badOper, addFail, removeFail;
  for (const auto& r : ovroute.routes()) {
    const std::string& addr = r.address();
    if (!IsCidr(addr)) {
      if (uint64_t n = badCidr.Admit()) LOG_ERROR("Ignoring illegal CIDR: ", util::log::CutForLog(addr), Suppressed(n));
      CntrIncrement(mgmtOverlayRouteInvalidCIDR);
      continue;
    }
    int oper = r.oper();
    if (oper > OverlayRoute::ROUTEDEL) {
      if (uint64_t n = badOper.Admit())
        LOG_ERROR("Ignoring invalid Program Operation: ", EnumName(OverlayRoute::operType_descriptor(), oper),
                  Suppressed(n));
      CntrIncrement(mgmtOverlayRouteInvalidOper);
      continue;
    }
    if (oper == OverlayRoute::ROUTEADD) {
      CntrIncrement(mgmtOverlayRouteAdd);
      auto [ok, duplicate] = dplane::OverlayProgram(addr, r.tunnelid(), false);
      if (!ok) {
        if (duplicate) {
          CntrIncrement(mgmtOverlayAddDuplicateIgnore);
        } else {
          CntrIncrement(mgmtOverlayRouteAddDataplaneFail);
          if (uint64_t n = addFail.Admit())
            LOG_ERROR("Overlay Addition error for CIDR: ", addr, "with tunnelIdx: ", r.tunnelid(), Suppressed(n));
        }
      }
      continue;
    }
    CntrIncrement(mgmtOverlayRouteRemove);
    if (!dplane::OverlayRemove(addr)) {
      if (uint64_t n = removeFail.Admit()) LOG_ERROR("Overlay Remove error for CIDR: ", addr, Suppressed(n));
      CntrIncrement(mgmtOverlayRouteRemoveDataplaneFail);
    }
  }
}

std::string MaskedConfigText(const std::string& msgStr) {
  if (!JsonDepthWithin(msgStr, kMaxJsonDepth))
    return "<configuration of " + std::to_string(msgStr.size()) + " bytes, nested too deep>";
  std::string shown = ConfigForLog(msgStr, -1);
  return shown.empty() ? "<configuration of " + std::to_string(msgStr.size()) + " bytes, not JSON>" : shown;
}

std::string ParsePolicyArray(std::string_view text, nlohmann::json& arr) {
  if (!JsonDepthWithin(text, kMaxJsonDepth)) {
    arr = nlohmann::json::array();
    return "configuration nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  }
  try {
    arr = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    arr = nlohmann::json::array();
    return ParseErrorText(e);
  }
  if (arr.is_null()) {
    arr = nlohmann::json::array();
    return "";
  }
  if (!arr.is_array()) {
    arr = nlohmann::json::array();
    return "configuration is not a JSON array";
  }
  for (const auto& e : arr) {
    if (!e.is_object() && !e.is_null()) {
      arr = nlohmann::json::array();
      return "configuration element is not a JSON object";
    }
  }
  return "";
}

namespace {

std::string HandlePolicyMsgInner(const std::string& msgStr, const std::string& seqNumAsStr) {
  int64_t seq = 0;
  {
    auto [p, ec] = std::from_chars(seqNumAsStr.data(), seqNumAsStr.data() + seqNumAsStr.size(), seq);
    if (ec != std::errc() || p != seqNumAsStr.data() + seqNumAsStr.size()) seq = 0;
  }
  LOG_INFOF("SeqNum=%d, Handling PolicyMessage from healthping response", seq);
  // Lines and user messages per element: a few of each kind, then their count.
  util::log::BurstScope burst;
  ElementMessages messages;
  if (msgStr.size() > kMaxPolicyMsgBytes) {
    std::string err = "configuration of " + std::to_string(msgStr.size()) + " bytes exceeds the limit";
    LOG_ERRORF("Unable to process PolicyMsg %v", err);
    return err;
  }
  std::string text = msgStr;
  ReplaceAll(text, "IPV4", "IPv4");

  nlohmann::json arr;
  std::string parseErr = ParsePolicyArray(text, arr);
  if (util::log::Enabled(util::LogLevel::Info)) {
    // A large configuration is shown from what was parsed for applying it, not parsed again.
    LOG_INFO("JSON Dump:", text.size() <= kMaxReindentedBytes ? ConfigForLog(text, 1)
                           : parseErr.empty()                ? HeadForLog(arr, text.size(), 1)
                                                             : "");
  }
  if (std::string err = parseErr; !err.empty()) {
    LOG_ERRORF("Unable to process PolicyMsg %v", err);
    return err;
  }

  UnmarshalOptions opts;
  std::string lastErr;
  for (const auto& element : arr) {
    auto [type, value] = extractPolicyMsg(element);
    std::string err;
    switch (type) {
      case kMsgTunnel:
        err = handleTunnelMsg(opts, value);
        break;
      case kMsgKey:
        err = handleEncrKeyMsg(opts, value);
        break;
      case kMsgOverlay:
        err = handleOverlayMsg(opts, value);
        break;
      case kMsgGlobal:
        err = handleGlobalMsg(opts, value);
        break;
      default:
        err = "invalid message";
        CntrIncrement(mgmtUnsupportedMessage);
    }
    if (!err.empty()) {
      lastErr = err;
      LOG_DEBUGF("Unable to read JsonStr to Proto Object for %v", CompactMasked(element));
    }
  }
  return lastErr;
}

}  // namespace

std::string HandlePolicyMsg(const std::string& msgStr, const std::string& seqNumAsStr) {
  try {
    return HandlePolicyMsgInner(msgStr, seqNumAsStr);
  } catch (const std::exception& e) {
    std::printf("%s\n", util::MaskRegisteredSecrets(e.what()).c_str());
    std::fflush(stdout);
    LOG_ERRORF("HandlePolicyMsg() - Recovered from Panic %v", e.what());
  } catch (...) {
    std::printf("unknown fault\n");
    std::fflush(stdout);
    LOG_ERRORF("HandlePolicyMsg() - Recovered from Panic %v", "unknown fault");
  }
  LOG_WARN("Could not handle policy msg received from cCP");
  LOG_INFO("Execution resumed.");
  util::InsertMessage("Error handling policy msg");
  return "";
}

}  // namespace dplanemgmt
