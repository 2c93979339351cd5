// The two last pipeline stages and the receive decode, with the counters and the tunnel
// record around the pure frame code of frame.h:
//   "covxlanEncapInput"  one thread; builds the 70-byte header in the packet's headroom
//                        (fed by "overlayInput" and the keepalive thread)
//   "tunnelInput"        one thread; numbers, encrypts in place and writes the datagram on
//                        the tunnel socket (fed by "covxlanEncapInput" and the
//                        binding-request client). It numbers the datagrams of a batch in
//                        order, has them encrypted on the crypto lanes (crypto_lanes.h) and
//                        writes them in that same order.
// tunnelHeaderDecode runs for each tunnel's reader, on the reader thread or a crypto lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dplane/frame.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel_tables.h"

namespace dplane {

void covxlanEncapInput(StartBarrier& wg);
void tunnelInput(StartBarrier& wg);

// Result of the encryption of one clear datagram.
enum class EncryptError { None, NoTunnel, Failure };

// Pads, encrypts in place and appends the ICV to the clear datagram of L bytes at buf
// (room for EncryptedLength(L) bytes) with the egress key of tunnel t; counts as the send
// path does. On success *outLen is the datagram's length.
EncryptError corvaneEncrypt(uint8_t* buf, size_t L, const remoteTep* t, size_t* outLen);
// The same with the egress key k taken from the tunnel beforehand (null: none), using the
// key's contexts of `lane`.
EncryptError corvaneEncryptWith(uint8_t* buf, size_t L, const tunnelKey* k, size_t* outLen, int lane);

// Decodes one datagram of totalread bytes received on tunnel t, in place, updating the
// tunnel's statistics and the counters. On success (neither procError nor drop) the inner
// IPv4 packet starts at buf + r.innerOffset.
RxResult tunnelHeaderDecode(uint8_t* buf, long totalread, remoteTep& t);
// The same with the ingress key taken from the tunnel beforehand (null: none), using the
// key's contexts of `lane`; safe on several threads at once for one tunnel.
RxResult tunnelHeaderDecode(uint8_t* buf, long totalread, remoteTep& t, const tunnelKey* in, int lane);

// Writes one datagram on a tunnel's socket; counts and logs a failure. True when sent.
bool TunnelWrite(remoteTep& t, const UdpConn& conn, const uint8_t* p, size_t n);

}  // namespace dplane
