/*
 * Reads framed configuration requests and applies the message inside. ParseFrame checks the size,
 * reads the big-endian type and length from the 8-byte header and points the record at the payload
 * within the body. PolicyHandler and TunnelHandler each parse first and answer 400 to a body
 * without a frame. They then decode the payload by type and pass it to the data plane or the
 * process functions; an undecodable payload, or a type the route does not serve, gets nothing
 * written. Two log limiters shared by all requests cap the lines for bad frames and for
 * undecodable payloads.
 */
#include "dplanemgmt/framed.h"

#include "dplane/log_limit.h"
#include "dplane/policy.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/policymsg.h"
#include "util/fmt.h"
#include "util/log.h"

namespace dplanemgmt {

namespace {

// Needs at least four bytes. Each char goes through uint8_t so that a byte of 0x80 or more is not
// sign-extended into the bits above it; bytes 00 00 01 02 give 258.
uint32_t BigEndian32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// One policy-group entry made from a device of a Pgi message.
struct pgiDevList {
  std::string cidr;
  int32_t pgiVal = 0;
  uint8_t oper = 0;
  std::string pgiName;
  std::string accountId;
  std::string hostId;
};

std::string PgiEntriesText(int32_t contextId, const std::vector<pgiDevList>& pgis) {
  std::string s = "{" + std::to_string(contextId) + " [";
  for (size_t i = 0; i < pgis.size(); ++i) {
    const auto& p = pgis[i];
    if (i) s += " ";
    s += "{" + p.cidr + " " + std::to_string(p.pgiVal) + " " + std::to_string(p.oper) + " " + p.pgiName + " " +
         p.accountId + " " + p.hostId + "}";
  }
  return s + "]}";
}

// Any local sender can repeat a broken frame at will: of each kind of fault a few lines are
// logged, and the next line that gets through counts those left out.
dplane::LogLimiter g_badFrames, g_undecodable;
// Devices of one policy-group message listed in the log; the rest are only counted.
constexpr int kDevicesLogged = 64;

void LogBadFrame(const std::string& err) {
  if (uint64_t n = g_badFrames.Admit()) LOG_ERROR("Invalid configuration frame: ", err, dplane::Suppressed(n));
}

// Decodes the payload into m; false, with the error logged, when it does not decode.
template <typename M>
bool Decoded(std::string_view payload, M& m) {
  std::string err = DecodeBinary(payload, m);
  if (err.empty()) return true;
  if (uint64_t n = g_undecodable.Admit()) LOG_INFO("Unmarshalling error: ", err, dplane::Suppressed(n));
  return false;
}

// Answers a body that holds no frame.
void RefuseFrame(common::ResponseWriter& w, const std::string& why) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.Write(why + "\n");
}

}  // namespace

protoTLV getCorvaneProtoTLV() { return protoTLV{}; }

std::string ParseFrame(std::string_view body, protoTLV& j) {
  if (body.size() > kMaxFramedBody) return "frame body of " + std::to_string(body.size()) + " bytes exceeds the limit";
  if (body.size() < kFrameHeader) return "frame body of " + std::to_string(body.size()) + " bytes has no header";
  uint32_t type = BigEndian32(body.substr(0, 4));
  uint32_t len = BigEndian32(body.substr(4, 4));
  // The subtraction cannot underflow because the body holds at least the header. Length 0xFFFFFFFF
  // over a body of 11 bytes gives 0xFFFFFFFF > 3, so it is refused.
  if (len > body.size() - kFrameHeader)
    return "frame length " + std::to_string(len) + " runs past the body of " + std::to_string(body.size()) + " bytes";
  // The record is written only after every check passes, so a refused frame leaves it as it was.
  j.msgtype = type;
  j.msglen = len;
  // The payload views the caller's body and is valid only while that body lives; bytes after the
  // declared length are left out.
  j.protobuf = body.substr(kFrameHeader, len);
  return "";
}

// A valid frame of length 0 also yields an empty view, so a caller cannot tell it from a refusal
// by the view alone.
std::string_view extractProtobuf(const common::Request& r, protoTLV& j) {
  if (std::string err = ParseFrame(r.body, j); !err.empty()) {
    LogBadFrame(err);
    return {};
  }
  return j.protobuf;
}

void PolicyHandler(common::ResponseWriter& w, common::Request& r) {
  protoTLV j = getCorvaneProtoTLV();
  if (std::string err = ParseFrame(r.body, j); !err.empty()) {
    LogBadFrame(err);
    // The reason goes only to the log; the client gets a fixed text.
    RefuseFrame(w, "invalid frame");
    return;
  }
  switch (j.msgtype) {
    case kMsgPgi: {
      Pgi m;
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled Pgi protobuf: ", util::log::CutForLog(MessageText(m)));
      std::vector<pgiDevList> pgis;
      pgis.reserve(m.devicelist_size());
      // Counts every device, and only the first 64 are logged: 1000 devices give 64 lines and a
      // count of 936.
      int listed = 0;
      for (const auto& d : m.devicelist()) {
        if (listed++ < kDevicesLogged) LOG_INFO("Devlist is ", MessageText(d));
        pgis.push_back({d.ip() + "/" + std::to_string(d.prefixlen()), d.pgival(), static_cast<uint8_t>(d.oper()),
                        d.policyname(), d.accountid(), d.hostname()});
      }
      if (listed > kDevicesLogged) LOG_INFO("Devlist: ", listed - kDevicesLogged, " more devices not listed");
      LOG_INFO("Deserialized Protobuf", util::log::CutForLog(PgiEntriesText(m.contextid(), pgis)));
      // Applied only after every device is listed. Oper 0 programs the CIDR with its value, and
      // any other value removes it.
      for (const auto& p : pgis) {
        if (p.oper == 0)
          dplane::PgiProgram(p.cidr, p.pgiVal);
        else
          dplane::PgiRemove(p.cidr);
      }
      return;
    }
    case kMsgPolicy: {
      // Policies and contracts are decoded and logged; nothing is applied.
      Policy m;
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled  Entity protobuf ", util::log::CutForLog(MessageText(m)));
      return;
    }
    case kMsgContract: {
      Contract m;
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled  PRT filter protobuf ", util::log::CutForLog(MessageText(m)));
      return;
    }
    case kMsgOverlay: {
      OverlayRoute m;
      // A payload that does not decode is dropped whole, as on the heartbeat path.
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled  Overlay Route protobuf ", util::log::CutForLog(MessageText(m)));
      processOverlayMsg(m);
      return;
    }
    // Other types are ignored, with nothing written to the response.
    default:
      return;
  }
}

// Serves tunnel and key messages only; an overlay or policy-group frame sent here is ignored.
void TunnelHandler(common::ResponseWriter& w, common::Request& r) {
  protoTLV j = getCorvaneProtoTLV();
  if (std::string err = ParseFrame(r.body, j); !err.empty()) {
    LogBadFrame(err);
    RefuseFrame(w, "invalid frame");
    return;
  }
  switch (j.msgtype) {
    case kMsgTunnel: {
      Tunnel m;
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled tunnel protobuf ", util::log::CutForLog(MessageText(m)));
      processTunnelMsg(m);
      return;
    }
    case kMsgKey: {
      Key m;
      if (!Decoded(j.protobuf, m)) return;
      LOG_INFO("Unmarshalled  encryption protobuf ", util::log::CutForLog(MessageText(m)));
      processKeyMsg(m);
      return;
    }
    default:
      return;
  }
}

}  // namespace dplanemgmt
