/*
 * Implements the local API's read-only views and its JSON reply format. Each handler bumps its own
 * counter, takes a snapshot from the data plane or globals, builds an ordered JSON value and sends
 * it through WriteJson. WriteJson uses EncodeJson, while refusals go through WriteError as plain
 * text. The overlay and tunnel views each hold a mutex of their own while fetching and answering.
 */
#include "dplanemgmt/rest.h"

#include <charconv>
#include <mutex>

#include "dplane/cea_info.h"
#include "dplane/overlay.h"
#include "dplane/tunnel_tables.h"
#include "dplanemgmt/dplanemgmt.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"

namespace dplanemgmt {

namespace {
// Each view refreshes and reads a shared data-plane list, so requests of one view are
// answered one at a time.
std::mutex overlayRestSem;
std::mutex tunnelRestSem;

// Only the low 30 bits of a route's tunnel field are the tunnel index.
constexpr uint32_t kTunnelIdxMask = 0x3FFFFFFF;
constexpr double kTunnelRedAfterSeconds = 90.0;
}  // namespace

std::string EncodeJson(const nlohmann::ordered_json& v) {
  // Uses a one-tab indent and keeps non-ASCII characters as they are. Invalid UTF-8 is replaced
  // instead of making dump throw.
  std::string raw = v.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // Outside strings JSON text has none of these characters, so a blind pass is exact.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void WriteJson(common::ResponseWriter& w, const nlohmann::ordered_json& v) { w.Write(EncodeJson(v)); }

void WriteError(common::ResponseWriter& w, const std::string& text, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text + "\n");
}

// The caller passes one "now" for a whole list, so all tunnels are judged at the same instant. A
// keepalive 30 s old gives "Green"; one 120 s old gives "Red".
std::string TunnelState(const dplane::CovxlanTun& t, std::chrono::system_clock::time_point now) {
  if (t.KaRx == 0) return "Orange";
  double since = std::chrono::duration<double>(now - t.KaRxTime).count();
  return since < kTunnelRedAfterSeconds ? "Green" : "Red";
}

void RestOverlayHandler(common::ResponseWriter& w, common::Request&) {
  CntrIncrement(mgmtUIqueryOverlayRoutes);
  std::lock_guard<std::mutex> sem(overlayRestSem);
  std::vector<std::string> routes = dplane::FetchOverlayRoutes();
  // Starting from null makes an empty route list encode as null; the first push_back turns it into
  // an array.
  nlohmann::ordered_json list = nullptr;
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string& r = routes[i];
    size_t colon = r.find(':');
    std::string cidr = r.substr(0, colon);
    std::string tunnelid, remote, desc;
    // A route is read as "cidr:value[:...]". With no colon or a non-numeric second field, only
    // cidr is filled and the tunnel fields stay "".
    if (colon != std::string::npos) {
      std::string_view rest = std::string_view(r).substr(colon + 1);
      rest = rest.substr(0, rest.find(':'));
      uint64_t value = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      // The whole field must be decimal digits that fit uint64_t. For example "1073741829" masks
      // to index 5.
      if (ec == std::errc() && p == rest.data() + rest.size()) {
        uint32_t idx = static_cast<uint32_t>(value & kTunnelIdxMask);
        tunnelid = std::to_string(idx);
        std::string dst = dplane::TunnelInfoFetchForTunnelIdx(static_cast<int>(idx)).TunnelDst;
        // The tunnel destination is cut at its first colon, leaving the address without a port.
        remote = dst.substr(0, dst.find(':'));
        desc = dplane::TunnelIdxDescriptionMap.Get(static_cast<int32_t>(idx)).value_or("");
      }
    }
    nlohmann::ordered_json e;
    // The id is the position in this reply, sent as a string here but as a number in the tunnel
    // view.
    e["id"] = std::to_string(i);
    e["cidr"] = cidr;
    e["remoteTunnelEndPoint"] = remote;
    e["tunnelid"] = tunnelid;
    e["tunnelDescription"] = desc;
    list.push_back(std::move(e));
  }
  WriteJson(w, list);
}

void RestTunnelHandler(common::ResponseWriter& w, common::Request&) {
  CntrIncrement(mgmtUIqueryTunnelStats);
  std::lock_guard<std::mutex> sem(tunnelRestSem);
  std::vector<dplane::CovxlanTun> tunnels = dplane::TunnelInfoList();
  auto now = std::chrono::system_clock::now();
  nlohmann::ordered_json list = nullptr;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    const auto& t = tunnels[i];
    nlohmann::ordered_json e;
    e["id"] = i;
    e["tunnelinst"] = t.TunnelInst;
    e["tunneldst"] = t.TunnelDst;
    e["encr"] = t.Encr;
    e["tunnelstate"] = TunnelState(t, now);
    // Counters are sent as decimal strings.
    e["transmitedbytes"] = std::to_string(t.PktTxBytes);
    e["transmitedpackets"] = std::to_string(t.PktTx);
    e["receivedbytes"] = std::to_string(t.PktRxBytes);
    e["receivedpackets"] = std::to_string(t.PktRx);
    e["tunnelname"] = t.RemoteHostName;
    list.push_back(std::move(e));
  }
  WriteJson(w, list);
}

void RestVersionHandler(common::ResponseWriter& w, common::Request&) {
  CntrIncrement(mgmtUIqueryVersion);
  nlohmann::ordered_json v;
  v["version"] = util::CeaVersion;
  v["copyright"] = kCopyright;
  v["casaddress"] = util::CcpBaseUrl.Get();
  WriteJson(w, v);
}

void RestStatusHandler(common::ResponseWriter& w, common::Request&) {
  CntrIncrement(mgmtUIqueryStatus);
  dplane::ceaGlobalInfoData info = dplane::CeaInfo.Get();
  LoginInfoSnapshot login = LoginInfoRest.Get();
  nlohmann::ordered_json s;
  s["serialNum"] = info.SerialNo;
  s["model"] = info.Model;
  s["publicIp"] = info.PublicIp;
  s["utunIp"] = info.TepIp;
  s["tenantId"] = info.TenantId;
  s["nodeId"] = info.NodeId;
  s["clusterName"] = info.ClusterName;
  s["tlsIp"] = info.TlsPubIps;
  s["latitude"] = info.GeoLatitude;
  s["longitude"] = info.GeoLongitude;
  s["loginUserName"] = login.AccountID;
  s["loginEventTime"] = login.LoginAttachTime;
  s["logoutEventTime"] = login.LogoutTime;
  s["loginState"] = login.LoginState;
  s["connectivityState"] = util::ConnectivityState.Get();
  // Always sent as an empty string; health is reported in "heartbeatok".
  s["heartbeatState"] = "";
  s["heartbeatok"] = login.HeartBeat;
  s["sesExpEpoc"] = util::SessionExpiryEpoc.load();
  s["heartBeatIntvlSec"] = util::HeartbeatIntervalSeconds.load();
  WriteJson(w, s);
}

void GetAllMessages(common::ResponseWriter& w, common::Request&) {
  CntrIncrement(mgmtUIqueryGetAllMessages);
  nlohmann::ordered_json list = nullptr;
  for (auto& line : util::GetAllMessages()) list.push_back(std::move(line));
  WriteJson(w, list);
}

void RestClearMessages(common::ResponseWriter& w, common::Request& r) {
  // The counter is bumped before the method check, so refused calls are counted too.
  CntrIncrement(mgmtUIpostClearMessages);
  if (r.method != "POST") {
    WriteError(w, r.method + " not allowed", 405);
    return;
  }
  util::ClearMessages();
  // The plain confirmation is written without WriteError's headers.
  w.Write("Messages Cleared");
  LOG_INFO("Messages cleared on request (REST call)");
}

}  // namespace dplanemgmt
