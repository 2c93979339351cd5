// cea_mgmt_client_decode KIND < BODY: decodes an agent reply with the client's own decoders
// (status, tunnels, routes, version, preferences, messages) and prints what the client's pages
// would hold, one "key=value" per line; exit status 1 when the client could not decode it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "models/models.h"

namespace {

// An empty optional prints "<absent>", so a missing field is told apart from an empty string or a
// zero.
void Print(const char* key, const OptString& v) { std::printf("%s=%s\n", key, v ? v->c_str() : "<absent>"); }
void Print(const char* key, const OptInt& v) {
  if (v)
    std::printf("%s=%lld\n", key, static_cast<long long>(*v));
  else
    std::printf("%s=<absent>\n", key);
}
void Print(const char* key, const OptBool& v) { std::printf("%s=%s\n", key, v ? (*v ? "true" : "false") : "<absent>"); }

// Prints the decoder's error description and gives exit status 1.
template <typename R>
int Fail(const R& r) {
  std::printf("error=%s\n", r.error().description().c_str());
  return 1;
}

}  // namespace

// Exit status 2 for a wrong argument count or an unknown kind, 1 when decoding fails, 0 otherwise.
// The whole of standard input is read as the body before decoding.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string kind = argv[1];
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (kind == "status") {
    auto r = StatusModel::decode(body);
    if (!r) return Fail(r);
    Print("serialNum", r.value().serialNum);
    Print("loginState", r.value().loginState);
    Print("utunIp", r.value().utunIp);
    Print("heartbeatok", r.value().heartbeatok);
  } else if (kind == "tunnels") {
    auto r = TunnelModel::decodeList(body);
    if (!r) return Fail(r);
    // List kinds print the row count first, then each row's fields in the same order, so output
    // can be compared line by line.
    std::printf("rows=%zu\n", r.value().size());
    for (const auto& t : r.value()) {
      Print("tunnelinst", t.tunnelinst);
      Print("tunneldst", t.tunneldst);
      Print("encr", t.encr);
      Print("tunnelstate", t.tunnelstate);
      Print("transmitedpackets", t.transmitedpackets);
      Print("receivedpackets", t.receivedpackets);
      Print("tunnelname", t.tunnelname);
    }
  } else if (kind == "routes") {
    auto r = OverlayRoutesModel::decodeList(body);
    if (!r) return Fail(r);
    std::printf("rows=%zu\n", r.value().size());
    for (const auto& o : r.value()) {
      Print("cidr", o.cidr);
      Print("remoteTunnelEndPoint", o.remoteTunnelEndPoint);
      Print("tunnelid", o.tunnelid);
      Print("tunnelDescription", o.tunnelDescription);
    }
  } else if (kind == "version") {
    auto r = VersionModel::decode(body);
    if (!r) return Fail(r);
    Print("version", r.value().version);
    Print("casaddress", r.value().casaddress);
  } else if (kind == "preferences") {
    auto r = PreferencesModel::decode(body);
    if (!r) return Fail(r);
    Print("loginBaseUrl", r.value().loginBaseUrl);
    Print("logLevel", r.value().logLevel);
  } else if (kind == "messages") {
    auto r = decodeStringList(body);
    if (!r) return Fail(r);
    // For messages only the count is printed, not their text.
    std::printf("rows=%zu\n", r.value().size());
  } else {
    return 2;
  }
  return 0;
}
