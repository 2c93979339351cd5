/*
 * Implements decode, encode and description for the five agent reply records from one field list
 * per record. Each list is a fields overload constrained to one record type and is driven either
 * by an ObjectReader, which decodes, or by a WriteVisitor, which encodes, so a key added to a list
 * is both read and written. Decodable wraps a record with the decodeFields hook that decodeOne and
 * decodeList expect, and decoded values are sliced back to the plain record. A description is the
 * record's name followed by its JSON.
 */
#include "models/models.h"

#include <type_traits>

#include "models/json_decoder.h"

using decoding::ObjectReader;
using decoding::ObjectWriter;

namespace {

// Field lists shared by decoding and encoding, in declared order.
template <typename Visitor, typename M>
requires std::is_same_v<std::remove_const_t<M>, StatusModel>
void fields(Visitor& v, M& m) {
  // This order is the key order of the encoded JSON, and, since a reader keeps only its first
  // failure, it decides which bad key a decode reports when several are wrong.
  v.read("serialNum", m.serialNum);
  v.read("model", m.model);
  v.read("publicIp", m.publicIp);
  v.read("utunIp", m.utunIp);
  v.read("tenantId", m.tenantId);
  v.read("nodeId", m.nodeId);
  v.read("clusterName", m.clusterName);
  v.read("tlsIp", m.tlsIp);
  v.read("latitude", m.latitude);
  v.read("longitude", m.longitude);
  v.read("loginUserName", m.loginUserName);
  v.read("loginEventTime", m.loginEventTime);
  v.read("logoutEventTime", m.logoutEventTime);
  v.read("loginState", m.loginState);
  v.read("heartbeatState", m.heartbeatState);
  v.read("heartbeatok", m.heartbeatok);
}

// The requires clause selects one overload per record; M may be const, so the same list serves a
// const record being encoded.
template <typename Visitor, typename M>
requires std::is_same_v<std::remove_const_t<M>, TunnelModel>
void fields(Visitor& v, M& m) {
  v.read("id", m.id);
  v.read("tunnelinst", m.tunnelinst);
  v.read("tunneldst", m.tunneldst);
  v.read("encr", m.encr);
  v.read("tunnelstate", m.tunnelstate);
  v.read("transmitedbytes", m.transmitedbytes);
  v.read("transmitedpackets", m.transmitedpackets);
  v.read("receivedbytes", m.receivedbytes);
  v.read("receivedpackets", m.receivedpackets);
  v.read("tunnelname", m.tunnelname);
}

template <typename Visitor, typename M>
requires std::is_same_v<std::remove_const_t<M>, OverlayRoutesModel>
void fields(Visitor& v, M& m) {
  v.read("id", m.id);
  v.read("cidr", m.cidr);
  v.read("remoteTunnelEndPoint", m.remoteTunnelEndPoint);
  v.read("tunnelid", m.tunnelid);
  v.read("tunnelDescription", m.tunnelDescription);
}

template <typename Visitor, typename M>
requires std::is_same_v<std::remove_const_t<M>, VersionModel>
void fields(Visitor& v, M& m) {
  v.read("version", m.version);
  v.read("copyright", m.copyright);
  v.read("casaddress", m.casaddress);
}

template <typename Visitor, typename M>
requires std::is_same_v<std::remove_const_t<M>, PreferencesModel>
void fields(Visitor& v, M& m) {
  v.read("loginBaseUrl", m.loginBaseUrl);
  v.read("loginUrlList", m.loginUrlList);
  v.read("logoutUrl", m.logoutUrl);
  v.read("logLevel", m.logLevel);
}

// Adapts the writer to the read() calls of the field lists.
struct WriteVisitor {
  ObjectWriter w;
  // Named read so the field lists call it unchanged; the writer skips absent fields, so an empty
  // record encodes as {}.
  template <typename Opt>
  void read(const char* key, const Opt& field) {
    w.write(key, field);
  }
};

template <typename T>
std::string encodeRecord(const T& m) {
  WriteVisitor v;
  fields(v, m);
  return v.w.dump();
}

template <typename T>
struct Decodable : T {
  // The cast to the base is needed because the requires clauses match only the plain record type,
  // never Decodable<T>.
  static void decodeFields(ObjectReader& r, Decodable& m) { fields(r, static_cast<T&>(m)); }
};

template <typename T>
DecodeResult<T> decodeRecord(std::string_view body) {
  auto r = decoding::decodeOne<Decodable<T>>(body);
  if (!r) return r.error();
  // Slicing drops only the wrapper, which adds no data, just the static hook.
  return static_cast<T>(r.value());
}

template <typename T>
DecodeResult<std::vector<T>> decodeRecords(std::string_view body) {
  auto r = decoding::decodeList<Decodable<T>>(body);
  if (!r) return r.error();
  std::vector<T> out;
  out.reserve(r.value().size());
  // Each wrapped element is sliced into a plain record; the wrapper list is discarded afterwards.
  for (auto& e : r.value()) out.push_back(static_cast<T>(e));
  return out;
}

template <typename T>
std::string describe(const char* name, const T& m) {
  // A version record holding only version "1.2.0" renders as VersionModel{"version":"1.2.0"}.
  return std::string(name) + encodeRecord(m);
}

}  // namespace

DecodeResult<StatusModel> StatusModel::decode(std::string_view body) { return decodeRecord<StatusModel>(body); }
std::string StatusModel::encode() const { return encodeRecord(*this); }
std::string StatusModel::description() const { return describe("StatusModel", *this); }

DecodeResult<std::vector<TunnelModel>> TunnelModel::decodeList(std::string_view body) {
  return decodeRecords<TunnelModel>(body);
}
std::string TunnelModel::encode() const { return encodeRecord(*this); }
std::string TunnelModel::description() const { return describe("TunnelModel", *this); }

DecodeResult<std::vector<OverlayRoutesModel>> OverlayRoutesModel::decodeList(std::string_view body) {
  return decodeRecords<OverlayRoutesModel>(body);
}
std::string OverlayRoutesModel::encode() const { return encodeRecord(*this); }
std::string OverlayRoutesModel::description() const { return describe("OverlayRoutesModel", *this); }

DecodeResult<VersionModel> VersionModel::decode(std::string_view body) { return decodeRecord<VersionModel>(body); }
std::string VersionModel::encode() const { return encodeRecord(*this); }
std::string VersionModel::description() const { return describe("VersionModel", *this); }

DecodeResult<PreferencesModel> PreferencesModel::decode(std::string_view body) {
  return decodeRecord<PreferencesModel>(body);
}
std::string PreferencesModel::encode() const { return encodeRecord(*this); }
std::string PreferencesModel::description() const { return describe("PreferencesModel", *this); }
