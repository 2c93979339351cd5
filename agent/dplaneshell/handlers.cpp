// The shell's commands. Each reads or changes the data plane and the agent's state through
// their own thread-safe operations and copies what it lists, so a call never sees a list that
// another call or a configuration change is rebuilding.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/device/country.h"
#include "common/device/heartbeat.h"
#include "common/device/inventory.h"
#include "dplane/binding.h"
#include "dplane/cea_info.h"
#include "dplane/counters.h"
#include "dplane/flow_table.h"
#include "dplane/keepalive.h"
#include "dplane/log_limit.h"
#include "dplane/overlay.h"
#include "dplane/pipeline.h"
#include "dplane/redirect.h"
#include "dplane/scan.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_tables.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/logininfo.h"
#include "dplaneshell/handlers.h"
#include "dplaneshell/server.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"

namespace dplaneshell {

const char* const kCopyright = "Copyright (c) Corvane. All rights reserved.";

namespace {

// Only logs the filled reply at debug level; the reply itself reaches the caller through rep.
void Respond(const Value& reply) { LOG_DEBUG("Responding with ", TextForm(reply)); }

// The first four bytes of the key's SHA-256 digest as eight lowercase hex digits; hex holds those
// eight plus the terminating zero.
std::string Fingerprint(const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return hex;
}

}  // namespace

// An empty key stays empty, so a missing key is visible. Any other key becomes "sha256:" followed
// by the eight-digit fingerprint, never the key itself.
std::string MaskKey(const std::string& key) {
  if (key.empty()) return "";
  return "sha256:" + Fingerprint(key);
}

// Builds a tunnel entry from a zeroed value of the tunnel type. With full false, only the
// identity, encryption flag, sequence number and packet counters are set, which is how ShowTls
// lists tunnels.
Value TunnelValue(const dplane::CovxlanTun& t, bool full) {
  Value v = Value::Zero(kCovxlanTunType);
  v.Set("TunnelInst", t.TunnelInst).Set("TunnelDst", t.TunnelDst).Set("Encr", t.Encr).Set("SeqNum", t.SeqNum);
  v.Set("PktTx", t.PktTx).Set("PktRx", t.PktRx).Set("PktTxBytes", t.PktTxBytes).Set("PktRxBytes", t.PktRxBytes);
  if (!full) return v;
  for (int i = 0; i < 2; ++i) {
    const dplane::CovxlanKey& k = t.Key[i];
    // The two key slots are written in place, at indices 0 and 1 of the zeroed Key list.
    Value& kv = v["Key"].items[static_cast<size_t>(i)];
    // Key material never leaves the agent: the key id and a fingerprint identify it.
    kv.Set("KeyId", k.KeyId).Set("Version", k.Version).Set("EncrAlgorithm", k.EncrAlgorithm);
    kv.Set("EncrKey", MaskKey(k.EncrKey)).Set("AuthAlgorithm", k.AuthAlgorithm).Set("AuthKey", MaskKey(k.AuthKey));
  }
  v.Set("KaTx", t.KaTx).Set("KaRx", t.KaRx);
  // The data plane marks "never" with the epoch.
  if (t.KaTxTime != dplane::TimePoint{}) WireTime::FromSystem(t.KaTxTime, &v["KaTxTime"].t);
  if (t.KaRxTime != dplane::TimePoint{}) WireTime::FromSystem(t.KaRxTime, &v["KaRxTime"].t);
  v.Set("RemoteHostName", t.RemoteHostName).Set("IsProximity", t.IsProximity);
  return v;
}

// ---- commands over the data plane ----

std::string PgiList(const Value& req, Value& rep) {
  // A non-empty return is the command's error text, and no Ok is set.
  if (req.Str("Cidr").empty()) return "A name must be specified";
  for (auto [cidr, pgi] : {std::pair<const char*, int>{"75.0.0.110", 100}, {"80.0.0.110", 200}}) {
    Value e = Value::Zero(kCidrListType);
    e.Set("Cidr", cidr).Set("Pgi", pgi);
    rep["Pgis"].items.push_back(std::move(e));
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string CovxlanTunnelList(const Value& req, Value& rep) {
  // A copy of the tunnel list, so NumTunnels and the entries come from one snapshot.
  std::vector<dplane::CovxlanTun> tunnels = dplane::TunnelInfoList();
  int64_t want = req.Int("TunnelId");
  for (const auto& t : tunnels) {
    // TunnelId 0 lists every tunnel. A positive id lists the first tunnel with that instance and
    // stops, and a negative id lists none. NumTunnels counts the whole list, e.g. id 3 among
    // instances 1, 3 and 5 gives one entry and NumTunnels 3.
    if (want == 0) {
      rep["TunnelData"].items.push_back(TunnelValue(t, true));
    } else if (want > 0 && t.TunnelInst == static_cast<int32_t>(want)) {
      rep["TunnelData"].items.push_back(TunnelValue(t, true));
      break;
    }
  }
  rep.Set("TunnelKeepaliveDisable", dplane::DisableTunnelKeepalive.load());
  rep.Set("TunnelKeepaliveIntvl", dplane::TunnelKeepaliveIntvl.load());
  rep.Set("NumTunnels", static_cast<int64_t>(tunnels.size()));
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string CreateCovxlanTunnel(const Value& req, Value& rep) {
  LOG_DEBUG("CreateCovxlanTunnelRequest ", TextForm(req));
  auto idx = static_cast<int32_t>(req.Int("TunnelInst"));
  bool ok;
  // Oper 1 programs the tunnel and any other value removes it. Only the first member of
  // TunnelProgram's result decides Ok.
  if (req.Int("Oper") == 1) {
    ok = dplane::TunnelProgram(idx, req.Str("DstIp"), static_cast<uint16_t>(req.Int("DstPort")), req.Bool("Encr"),
                               false, "", req.Bool("Proximity"), 0)
             .first;
  } else {
    LOG_DEBUG("Tunnel Remove Instance ", req.Int("TunnelInst"));
    ok = dplane::TunnelRemove(idx);
  }
  rep.Set("Ok", ok);
  Respond(rep);
  return "";
}

std::string CreateCovxlanKey(const Value& req, Value& rep) {
  bool ok = true;
  // Only Oper 1 programs a key; any other value does nothing and still replies Ok.
  if (req.Int("Oper") == 1) {
    dplane::KeyParams k;
    k.TunnelIdx = static_cast<int32_t>(req.Int("TunnelInst"));
    k.IsIngress = req.Bool("IsIngress");
    k.KeyVersion = static_cast<int32_t>(req.Int("Version"));
    k.EncrKey = req.Str("EncrKey");
    k.AuthKey = req.Str("AuthKey");
    k.EncrAlgo = static_cast<int32_t>(req.Int("EncrAlgorithm"));
    k.AuthAlgo = static_cast<int32_t>(req.Int("AuthAlgorithm"));
    k.KeyId = static_cast<int32_t>(req.Int("KeyId"));
    ok = dplane::KeyParamProgram(k);
  }
  rep.Set("Ok", ok);
  Respond(rep);
  return "";
}

std::string OverlayRouteList(const Value&, Value& rep) {
  for (const std::string& text : dplane::FetchOverlayRoutes()) {
    // Each route text is a CIDR, a colon and a decimal number. Entries without a colon, or whose
    // suffix is empty, not fully parsed or out of range, are skipped.
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string num = text.substr(colon + 1);
    char* end = nullptr;
    // errno is reset so that the ERANGE test below refers to this conversion only.
    errno = 0;
    long long value = std::strtoll(num.c_str(), &end, 10);
    if (num.empty() || *end != '\0' || errno == ERANGE) continue;
    // Only the low 30 bits of the number are kept as the tunnel index, e.g. 1073741829 gives 5.
    int64_t idx = static_cast<int64_t>(static_cast<uint64_t>(value) & 0x3FFFFFFFu);
    dplane::CovxlanTun t = dplane::TunnelInfoFetchForTunnelIdx(static_cast<int>(idx));
    Value e = Value::Zero(kOverlayRouteType);
    e.Set("Cidr", text.substr(0, colon)).Set("TunnelIdx", idx);
    e.Set("RemoteVtep", t.TunnelDst.substr(0, t.TunnelDst.find(':')));
    rep["RouteInfo"].items.push_back(std::move(e));
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string CreateCovxlanRoute(const Value& req, Value& rep) {
  bool ok;
  // Same convention as the tunnel command: Oper 1 adds the route for the CIDR, and anything else
  // removes it.
  if (req.Int("Oper") == 1) {
    ok = dplane::OverlayProgram(req.Str("Cidr"), static_cast<int32_t>(req.Int("TunnelIdx")), false).first;
  } else {
    ok = dplane::OverlayRemove(req.Str("Cidr"));
  }
  rep.Set("Ok", ok);
  Respond(rep);
  return "";
}

std::string ShowTls(const Value&, Value& rep) {
  std::vector<dplane::CovxlanTun> tunnels = dplane::TlsInfoList();
  for (const auto& t : tunnels) rep["TunnelData"].items.push_back(TunnelValue(t, false));
  rep.Set("NumTunnels", static_cast<int64_t>(tunnels.size()));
  rep.Set("StunKeepaliveDisable", dplane::DisableStunKeepalive.load());
  rep.Set("StunKeepaliveIntvl", dplane::StunKeepaliveIntvl.load());
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

namespace {

// A keepalive interval below one second would make the thread send without pause: it is
// raised to 1. So would one too long for the thread's clock (its wait overflows and ends at
// once): it is cut to a day.
constexpr int64_t kMaxKeepaliveIntvl = 86400;

// Stores Disable as given and the interval clamped to 1..kMaxKeepaliveIntvl, logging only values
// that differ from the current ones. For example, 0 becomes 1 and 100000 becomes 86400.
void SetKeepalive(const Value& req, std::atomic<int64_t>& disable, std::atomic<int64_t>& intvl,
                  const char* disableText, const char* intvlText) {
  int64_t d = req.Int("Disable");
  if (d != disable.load()) {
    LOG_INFO(disableText, d);
    disable.store(d);
  }
  int64_t i = req.Int("Interval");
  if (i < 1) i = 1;
  if (i > kMaxKeepaliveIntvl) i = kMaxKeepaliveIntvl;
  if (i != intvl.load()) {
    LOG_INFO(intvlText, i);
    intvl.store(i);
  }
}

}  // namespace

std::string StunKaExecute(const Value& req, Value& rep) {
  SetKeepalive(req, dplane::DisableStunKeepalive, dplane::StunKeepaliveIntvl, "Setting DisableStunKeepalive to ",
               "Setting StunKeepalive Intvl to ");
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string TunnelKeepaliveExecute(const Value& req, Value& rep) {
  SetKeepalive(req, dplane::DisableTunnelKeepalive, dplane::TunnelKeepaliveIntvl,
               "Setting DisableTunnelKeepalive to ", "Setting Tunnel Keepalive Intvl to ");
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

namespace {
// Only 1 switches on; cutting a 64-bit value to int could turn another value into 1.
int EnableFlag(const Value& req) { return req.Int("Enable") == 1 ? 1 : 0; }
}  // namespace

std::string SetRedirectAllTraffic(const Value& req, Value& rep) {
  // Ok is whatever RedirectSaaSTraffic returns for the 0-or-1 flag and the proximity tunnel index.
  rep.Set("Ok", dplane::RedirectSaaSTraffic(EnableFlag(req), static_cast<int32_t>(req.Int("ProximityTunIdx"))));
  Respond(rep);
  return "";
}

std::string FlowList(const Value& req, Value& rep) {
  for (const auto& f : dplane::FetchFlowAll(req.Str("IPaddr"))) {
    Value e = Value::Zero(kFlowTableEntryType);
    e.Set("SrcCidr", f.SrcCidr).Set("DstCidr", f.DstCidr).Set("Protocol", f.Protocol);
    e.Set("SrcPort", f.SrcPort).Set("DstPort", f.DstPort).Set("InPackets", f.InPackets);
    e.Set("OutPackets", f.OutPackets).Set("FlowComplete", f.FlowComplete).Set("CreationTime", f.CreationTime);
    e.Set("LastActiveTime", f.LastActiveTime).Set("LastActiveSeconds", f.LastActiveSeconds).Set("FlowID", f.FlowID);
    rep["Flowlist"].items.push_back(std::move(e));
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ClearList(const Value&, Value& rep) {
  dplane::CleanupOldFlows(0);
  // The reply field here is Res rather than Ok.
  rep.Set("Res", true);
  LOG_DEBUG("Responding with ", true);
  return "";
}

std::string RouteList(const Value&, Value& rep) {
  std::vector<dplane::UnderlayEntry> routes = dplane::UnderlayInfoList();
  for (const auto& r : routes) {
    Value e = Value::Zero(kUnderlayEntryType);
    e.Set("IpdstStr", r.IpdstStr).Set("ResolvedGw", r.ResolvedGw);
    // A zero time point means never programmed, and the field then keeps its zero wire value.
    if (r.ProgrammedTime != std::chrono::system_clock::time_point{})
      WireTime::FromSystem(r.ProgrammedTime, &e["ProgrammedTime"].t);
    rep["UnderlayData"].items.push_back(std::move(e));
  }
  rep.Set("NumRoutes", static_cast<int64_t>(routes.size()));
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ClamdWork(const Value& req, Value& rep) {
  const std::string& oper = req.Str("Oper");
  bool ok = true;
  // Only add and del change folders. Each listed folder is tried even after an earlier refusal,
  // and any refusal makes Ok false. Any other Oper only lists.
  if (oper == "add" || oper == "del") {
    for (const Value& d : req["Dirs"].items) {
      // The data plane refuses what it must not scan (relative paths, system folders, ...).
      std::string err = dplane::ClamdDirOp(oper == "add", d.Str("DirName"));
      if (!err.empty()) {
        LOG_WARN("Scan folder refused: ", err);
        ok = false;
      }
    }
  }
  // A listed folder that is not wholly watched is reported as a failure too.
  if (!dplane::ClamdDirsNotWatched().empty()) ok = false;
  // The folder list is read after the changes, so the reply reflects them.
  for (const auto& v : dplane::FetchClamdDirs()) {
    Value e = Value::Zero(kDirStatType);
    e.Set("DirName", v.DirName).Set("VirusCount", static_cast<int64_t>(v.VirusCount));
    rep["Dirs"].items.push_back(std::move(e));
  }
  rep.Set("Ok", ok);
  Respond(rep);
  return "";
}

// ---- commands over agent state ----

std::string PingExecute(const Value& req, Value& rep) {
  // Name is required; without it the command returns an error and sets nothing.
  if (req.Str("Name").empty()) return "A name must be specified";
  rep.Set("Ok", true);
  LOG_DEBUG("Received RPC request");
  rep.Set("Message", "CEA acknowledged");
  LOG_DEBUG("Responding with ", rep.Str("Message"));
  return "";
}

std::string ShowStatus(const Value&, Value& rep) {
  // One copy of the shared info, so the fields below come from the same moment.
  dplane::ceaGlobalInfoData d = dplane::CeaInfo.Get();
  rep.Set("SerialNo", d.SerialNo).Set("Model", d.Model).Set("PublicIp", d.PublicIp).Set("TepIp", d.TepIp);
  rep.Set("TenantId", d.TenantId).Set("NodeId", d.NodeId).Set("ClusterName", d.ClusterName);
  rep.Set("TlsPubIps", d.TlsPubIps).Set("GeoLatitude", d.GeoLatitude).Set("GeoLongitude", d.GeoLongitude);
  rep.Set("State", d.State).Set("CcpBaseURL", util::CcpBaseUrl.Get());
  // EncrMode is the inverse of EncrDisable, sent as the text "true" or "false"; InspectMode
  // follows SaaSredirectionEnabled directly.
  rep.Set("EncrMode", dplane::EncrDisable.load() ? "false" : "true");
  rep.Set("InspectMode", dplane::SaaSredirectionEnabled.load() ? "true" : "false");
  // Empty until the inventory has been captured (the shell starts first).
  if (device::DevProfile.IsSet()) rep.Set("UserName", device::DevProfile.Core().AccountId);
  rep.Set("LoginTime", dplanemgmt::LoginInfoRest.LoginAttachTime());
  rep.Set("TunIntfName", dplane::TunIntfName.Get()).Set("TunIntfIdx", dplane::TunIntfIdx.load());
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ShowVersion(const Value&, Value& rep) {
  rep.Set("Version", util::CeaVersion).Set("Copyright", kCopyright).Set("Ok", true);
  Respond(rep);
  return "";
}

namespace {
// Indexed by numeric level 0 to 6, the range SetLogLevel accepts; 4 is Info.
const char* const kLevelNames[] = {"Panic", "Fatal", "Error", "Warn", "Info", "Debug", "Trace"};
}

std::string ShowLogLevel(const Value&, Value& rep) {
  int level = static_cast<int>(util::log::GetLevel());
  rep.Set("PresentLogLevel", level);
  rep.Set("PacketLogLevel", dplane::debugMode.load() ? 1 : 0);
  // A level outside the table gives an empty name.
  rep.Set("PresentLogLevelStr", level >= 0 && level <= 6 ? kLevelNames[level] : "");
  rep.Set("Ok", true);
  return "";
}

std::string SetLogLevel(const Value& req, Value& rep) {
  int64_t want = req.Int("PresentLogLevel");
  // Three outcomes. The same level sets nothing and leaves Ok unset. A value outside 0..6 sets
  // Error without Ok, e.g. 9 requested from Info. A valid new level is set and Ok is true. Packet
  // tracing is applied in every case.
  if (want == static_cast<int64_t>(util::log::GetLevel())) {
    // unchanged: Ok stays false
  } else if (want < 0 || want > 6) {
    util::log::SetLevel(util::LogLevel::Error);
  } else {
    util::log::SetLevel(static_cast<util::LogLevel>(want));
    rep.Set("Ok", true);
  }
  dplane::PacketTraceEnable(req.Bool("Packettrace"));
  Respond(rep);
  return "";
}

namespace {
// Every local user may list the counters, as often as it likes: a few of these lines a
// minute reach the log, and the next one says how many were left out.
dplane::LogLimiter g_counterListLog(10, std::chrono::minutes(1));
}  // namespace

std::string CounterList(const Value& req, Value& rep) {
  int64_t type = req.Int("CounterType");
  if (uint64_t admitted = g_counterListLog.Admit())
    LOG_INFO("Entered ShowCountersHandler with counterType =  ", type, dplane::Suppressed(admitted));
  auto add = [&rep](std::string_view name, uint64_t count) {
    Value e = Value::Zero(kDplaneCounterType);
    e.Set("CntrName", std::string(name)).Set("CntrValue", count);
    rep["CntrInfo"].items.push_back(std::move(e));
  };
  // CounterType 0 lists the data plane counters that are not zero, and 1 the management counters
  // that are not zero. Any other type replies Ok with an empty list.
  if (type == 0) {
    for (const auto& c : dplane::ArcCounters) {
      // A relaxed load is enough: each counter is read on its own, and the list is a snapshot, not
      // a consistent set.
      uint64_t n = c.PktCnt.load(std::memory_order_relaxed);
      if (n != 0) add(c.CntrName, n);
    }
  } else if (type == 1) {
    for (const auto& c : dplanemgmt::ListNonZeroCounters()) add(c.CntrName, c.EventCount);
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ClearCounters(const Value&, Value& rep) {
  // One command clears both counter sets.
  dplane::ClearCounters();
  dplanemgmt::ClearCounters();
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string MessageList(const Value&, Value& rep) {
  for (auto& m : util::GetAllMessages()) {
    Value s = Value::Zero(kStringType);
    // Each message string is moved into a string-typed Value instead of copied.
    s.s = std::move(m);
    rep["Messages"].items.push_back(std::move(s));
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ShowHealthpingStatus(const Value&, Value& rep) {
  device::HealthpingStats st = device::GetHealthpingStats();
  rep.Set("Min", st.Min).Set("Max", st.Max).Set("Avg", st.Avg);
  rep.Set("Intvl", util::HeartbeatIntervalSeconds.load());
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string ShowHealthpingRecord(const Value&, Value& rep) {
  for (const auto& r : device::HealthpingRecordFetch()) {
    Value e = Value::Zero(kHealthPingInfoType);
    e.Set("Timestamp", r.Timestamp).Set("SeqNum", r.SeqNum).Set("RttMsec", r.RttMsec);
    rep["Records"].items.push_back(std::move(e));
  }
  rep.Set("Ok", true);
  Respond(rep);
  return "";
}

std::string SetLocation(const Value& req, Value& rep) {
  // The reply also carries the agent state read after the change.
  rep.Set("Ok", device::SetLocation(EnableFlag(req), req.Str("Country")));
  rep.Set("CeaState", dplane::CeaInfo.State());
  Respond(rep);
  return "";
}

std::string ShowLocation(const Value&, Value& rep) {
  device::LocationView l = device::ShowLocation();
  rep.Set("Enable", l.Enable).Set("Country", l.Country).Set("Lat", l.Latitude).Set("Long", l.Longitude);
  rep.Set("Cleared", l.Cleared);
  Respond(rep);
  return "";
}

// Joins the command descriptions from Commands() with the handlers below by name. A command with
// no handler here is not registered, so the name strings must match exactly. A command absent from
// changes gets a null predicate.
Registry ShellRegistry() {
  const std::map<std::string, HandlerFn> fns = {
      {"PingHandler.PingExecute", PingExecute},
      {"PgiHandler.PgiList", PgiList},
      {"ShowCovxlanTunnelHandler.CovxlanTunnelList", CovxlanTunnelList},
      {"CreateCovxlanTunnelHandler.CreateCovxlanTunnel", CreateCovxlanTunnel},
      {"CreateCovxlanKeyHandler.CreateCovxlanKey", CreateCovxlanKey},
      {"ShowCovxlanOverlayHandler.OverlayRouteList", OverlayRouteList},
      {"CreateCovxlanRouteHandler.CreateCovxlanRoute", CreateCovxlanRoute},
      {"ShowLogLevelHandler.ShowLogLevel", ShowLogLevel},
      {"SetLogLevelHandler.SetLogLevel", SetLogLevel},
      {"ShowVersionHandler.ShowVersion", ShowVersion},
      {"ShowStatusHandler.ShowStatus", ShowStatus},
      {"ShowTlsHandler.ShowTls", ShowTls},
      {"StunKeepaliveHandler.StunKaExecute", StunKaExecute},
      {"TunnelKeepaliveHandler.TunnelKeepaliveExecute", TunnelKeepaliveExecute},
      {"ShowCountersHandler.CounterList", CounterList},
      {"ClearCountersHandler.Clear", ClearCounters},
      {"SetRedirectAllTrafficHandler.SetRedirectAllTraffic", SetRedirectAllTraffic},
      {"ShowMessagesHandler.MessageList", MessageList},
      {"ShowCoflowtableHandler.FlowList", FlowList},
      {"ClearCoflowtableHandler.ClearList", ClearList},
      {"ShowUnderlayRequestHandler.RouteList", RouteList},
      {"ShowHealthpingStatusHandler.ShowHealthpingStatus", ShowHealthpingStatus},
      {"ShowHealthpingRecordHandler.ShowHealthpingRecord", ShowHealthpingRecord},
      {"SetClamDRequestHandler.ClamdWork", ClamdWork},
      {"SetLocationHandler.SetLocation", SetLocation},
      {"ShowLocationHandler.ShowLocation", ShowLocation},
  };
  // The commands that change the agent; ClamdWork only when it adds or removes folders.
  const ChangesFn always = [](const Value&) { return true; };
  const std::map<std::string, ChangesFn> changes = {
      {"CreateCovxlanTunnelHandler.CreateCovxlanTunnel", always},
      {"CreateCovxlanKeyHandler.CreateCovxlanKey", always},
      {"CreateCovxlanRouteHandler.CreateCovxlanRoute", always},
      {"SetLogLevelHandler.SetLogLevel", always},
      {"StunKeepaliveHandler.StunKaExecute", always},
      {"TunnelKeepaliveHandler.TunnelKeepaliveExecute", always},
      {"ClearCountersHandler.Clear", always},
      {"SetRedirectAllTrafficHandler.SetRedirectAllTraffic", always},
      {"ClearCoflowtableHandler.ClearList", always},
      {"SetClamDRequestHandler.ClamdWork",
       [](const Value& req) { return req.Str("Oper") == "add" || req.Str("Oper") == "del"; }},
      {"SetLocationHandler.SetLocation", always},
  };
  Registry r;
  for (const Command& c : Commands()) {
    auto it = fns.find(c.name);
    if (it == fns.end()) continue;  // a registration failure is ignored
    auto ch = changes.find(c.name);
    // A null ChangesFn marks a command that does not change the agent.
    Register(r, c.name, Handler{c.request, c.reply, it->second, ch == changes.end() ? nullptr : ch->second});
  }
  return r;
}

}  // namespace dplaneshell
