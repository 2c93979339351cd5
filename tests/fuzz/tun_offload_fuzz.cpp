// The TUN offload paths: a virtio-net header with the packet behind it (checksum completion
// and segmentation, as a TUN read hands them over), and a batch of received inner packets
// through the coalescing plan. Input: 10 header bytes, then packets, each preceded by its
// length (2 bytes, big-endian); the first packet also goes through the header's path, and the
// header's flags bit 0x80 lets UDP datagrams coalesce too. Checked: segments cover the
// packet, and a coalesced write cut again at its segment size gives back its members'
// payloads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/offload.h"

using platform::CoalescedWrite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < platform::kVnetHdrLen) return 0;
  const platform::VnetHdr h = platform::ParseVnetHdr(data);
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t at = platform::kVnetHdrLen; at + 2 <= size && pkts.size() < 64;) {
    size_t n = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    pkts.emplace_back(data + at, data + at + n);
    at += n;
  }
  if (pkts.empty()) return 0;

  std::vector<uint8_t> first = pkts[0];
  platform::CompleteChecksum(first.data(), first.size(), h);
  size_t covered = 0;
  int segs = platform::SegmentTcp4(first.data(), first.size(), h.gsoSize, [&](size_t n) -> uint8_t* {
    static std::vector<uint8_t> room;
    room.assign(n, 0);
    covered += n;
    return room.data();
  });
  if (segs > 0 && covered < first.size()) std::abort();

  std::vector<const uint8_t*> ps;
  std::vector<size_t> ns;
  for (auto& p : pkts) {
    ps.push_back(p.data());
    ns.push_back(p.size());
  }
  std::vector<CoalescedWrite> plan;
  platform::PlanCoalesce(ps.data(), ns.data(), ps.size(), &plan, (h.flags & 0x80) != 0);
  size_t members = 0;
  for (const CoalescedWrite& w : plan) {
    members += w.members.size();
    if (w.members.size() < 2) continue;
    std::vector<uint8_t> out(pkts[w.members[0]].begin(), pkts[w.members[0]].begin() + w.headerLen);
    platform::VnetHdr g;
    platform::PatchCoalescedHead(w, out.data(), &g);
    std::vector<uint8_t> payload;
    for (uint32_t m : w.members) payload.insert(payload.end(), pkts[m].begin() + w.headerLen, pkts[m].end());
    out.insert(out.end(), payload.begin(), payload.end());
    if (out.size() != w.totalLen || out.size() > platform::kMaxSuperPacket) std::abort();
    if (w.udp) {
      // Cut at the segment size, the pieces are the members' payloads: all full but the last.
      for (size_t i = 0; i < w.members.size(); ++i) {
        const size_t len = pkts[w.members[i]].size() - w.headerLen;
        if (g.gsoSize == 0 || len > g.gsoSize || (i + 1 < w.members.size() && len != g.gsoSize)) std::abort();
      }
      continue;
    }
    std::vector<std::vector<uint8_t>> back;
    int k = platform::SegmentTcp4(out.data(), out.size(), g.gsoSize, [&](size_t n) {
      back.emplace_back(n);
      return back.back().data();
    });
    if (k != static_cast<int>(w.members.size())) std::abort();
    for (size_t i = 0; i < back.size(); ++i) {
      const auto& m = pkts[w.members[i]];
      if (back[i].size() != m.size() || std::memcmp(back[i].data() + w.headerLen, m.data() + w.headerLen,
                                                    m.size() - w.headerLen) != 0) {
        std::abort();
      }
    }
  }
  if (members != pkts.size()) std::abort();
  return 0;
}
