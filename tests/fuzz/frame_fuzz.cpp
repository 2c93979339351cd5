// Received tunnel datagrams through the frame decoder and the inner-packet check.
// Input: one mode byte, then the datagram. Mode bit 0 installs the receive key, bit 1 refuses
// clear frames, bit 2 writes the correct ICV over the last 12 bytes so that inputs get past
// the MAC and exercise decryption and the inner packet, whose header view is checked too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dplane/frame.h"
#include "dplane/keys.h"
#include "dplane/packet.h"

namespace {

const dplane::KeyRef& Key() {
  static const dplane::KeyRef k = dplane::tunnelKey::Make(1, 7, "000102030405060708090a0b0c0d0e0f",
                                                          "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3", 1, 2);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> buf(data + 1, data + size);
  const dplane::tunnelKey* key = (mode & 1) ? Key().get() : nullptr;
  if ((mode & 4) && key && buf.size() >= dplane::kMinEncryptedFrame) {
    size_t icvAt = buf.size() - dplane::kIcvLen;
    key->Icv(buf.data() + dplane::kSpiOffset, icvAt - dplane::kSpiOffset, buf.data() + icvAt);
  }
  // An exact-size heap copy, so any read past the datagram is caught.
  uint8_t* p = buf.empty() ? nullptr : buf.data();
  std::vector<uint8_t> one(1);
  dplane::RxResult r = dplane::DecodeFrame(p ? p : one.data(), static_cast<long>(buf.size()), key, mode & 2);
  if (r.kind == dplane::RxKind::Data) {
    if (r.innerOffset + r.innerLen > buf.size()) std::abort();
    dplane::CheckInnerIpv4(buf.data() + r.innerOffset, r.innerLen);
    // The header view the pipeline reads of the inner packet: every layer inside it.
    std::vector<uint8_t> inner(buf.begin() + static_cast<long>(r.innerOffset),
                               buf.begin() + static_cast<long>(r.innerOffset + r.innerLen));
    dplane::PacketView v;
    v.Decode(inner.empty() ? nullptr : inner.data(), inner.size());
    if (v.HasNetwork()) {
      if (v.TotalLength() > inner.size() || v.HeaderLength() < 20 || v.HeaderLength() > v.TotalLength()) std::abort();
      const uint8_t* end = v.Ip() + v.TotalLength();
      if (v.HasUdp() && (v.UdpPayload() > end || v.UdpPayload() + v.UdpPayloadLen() != end)) std::abort();
      if (v.HasTcp() && v.L4() + static_cast<size_t>(v.L4()[12] >> 4) * 4 > end) std::abort();
      (void)(v.SrcPort() + v.DstPort());
    }
  }
  return 0;
}
