// The agent reply records. Every field optional and read-only once decoded; each key equals
// its field's name. decode() takes the reply body exactly as received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/decoding.h"

// "/oper/query/status": one object. "connectivityState", "sesExpEpoc" and "heartBeatIntvlSec"
// travel too and are passed over.
struct StatusModel {
  OptString serialNum;
  OptString model;
  OptString publicIp;
  OptString utunIp;
  OptString tenantId;
  OptString nodeId;
  OptString clusterName;
  OptString tlsIp;
  OptString latitude;
  OptString longitude;
  OptString loginUserName;
  OptString loginEventTime;
  OptString logoutEventTime;
  OptString loginState;
  OptString heartbeatState;
  OptBool heartbeatok;

  static DecodeResult<StatusModel> decode(std::string_view body);
  // JSON of the present fields, in declared order (also the console rendering).
  std::string encode() const;
  std::string description() const;
  bool operator==(const StatusModel&) const = default;
};

// "/oper/query/tunnels": one element of the array. The counters are decimal text.
struct TunnelModel {
  OptInt id;
  OptInt tunnelinst;
  OptString tunneldst;
  OptBool encr;
  OptString tunnelstate;
  OptString transmitedbytes;
  OptString transmitedpackets;
  OptString receivedbytes;
  OptString receivedpackets;
  OptString tunnelname;

  static DecodeResult<std::vector<TunnelModel>> decodeList(std::string_view body);
  std::string encode() const;
  std::string description() const;
  bool operator==(const TunnelModel&) const = default;
};

// "/oper/query/overlayRoutes": one element of the array; all text.
struct OverlayRoutesModel {
  OptString id;
  OptString cidr;
  OptString remoteTunnelEndPoint;
  OptString tunnelid;
  OptString tunnelDescription;

  static DecodeResult<std::vector<OverlayRoutesModel>> decodeList(std::string_view body);
  std::string encode() const;
  std::string description() const;
  bool operator==(const OverlayRoutesModel&) const = default;
};

// "/oper/query/version".
struct VersionModel {
  OptString version;
  OptString copyright;
  OptString casaddress;

  static DecodeResult<VersionModel> decode(std::string_view body);
  std::string encode() const;
  std::string description() const;
  bool operator==(const VersionModel&) const = default;
};

// "/oper/preferences", the replies to GET and to an accepted POST.
struct PreferencesModel {
  OptString loginBaseUrl;
  OptString loginUrlList;
  OptString logoutUrl;
  OptInt logLevel;

  static DecodeResult<PreferencesModel> decode(std::string_view body);
  std::string encode() const;
  std::string description() const;
  bool operator==(const PreferencesModel&) const = default;
};

// Renders a decoded list for the console.
template <typename T>
std::string describeList(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].description();
  }
  return out + "]";
}
