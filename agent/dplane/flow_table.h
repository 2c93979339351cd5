// The flow table: 16364 fixed slots that count the IPv4 conversations crossing the data
// plane in both directions, the stage "flowInput" that fills it, and the 90 s ager.
//
// One lock guards the slots, the free-slot bits and the exact-match index (an open-
// addressing hash from the 16-byte flow key to the slot). The stage holds it for one
// lookup and a few additions per packet; the ager, the clean-up and the view take it too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dplane/packet.h"
#include "dplane/pipeline.h"

namespace dplane {

using FlowTime = std::chrono::system_clock::time_point;

struct flowTableEntry {
  fiveTuple tuple;  // srcAddr: the lower address; srcPort: the port on its side
  FlowTime startEpoch;
  FlowTime lastEpoch;
  uint32_t hotness = 0;
  uint64_t inPktCount = 0;
  uint64_t inOctetCount = 0;
  uint64_t outPktCount = 0;
  uint64_t outOctetCount = 0;
  int64_t flowid = 0;
  uint16_t tcpState = 0;
};

// Bytes 0-3 lower address, 4-7 higher address, 8 protocol, 9-10 the lower address's port,
// 11-12 the other port (big-endian), 13-15 zero. Both directions give the same key.
using FlowKey = std::array<uint8_t, 16>;
FlowKey MakeFlowKey(const PacketView& pkt);
FlowKey MakeFlowKey(const fiveTuple& t);

// One row of the flow view.
struct FlowTableEntry {
  std::string SrcCidr;
  std::string DstCidr;
  uint8_t Protocol = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint64_t InPackets = 0;
  uint64_t OutPackets = 0;
  bool FlowComplete = false;
  std::string CreationTime;
  std::string LastActiveTime;
  uint64_t LastActiveSeconds = 0;
  int64_t FlowID = 0;
};

// The view rebuilt by FetchFlowAll.
extern SharedView<FlowTableEntry> FlowEntriesRest;

// Rebuilds FlowEntriesRest: every flow, or with ipaddr only those whose lower or higher
// address text equals it. Returns the rows it stored.
std::vector<FlowTableEntry> FetchFlowAll(const std::string& ipaddr);
// Deletes every flow idle for more than olderthanSeconds (rounded to whole seconds); 0
// deletes every flow.
void CleanupOldFlows(int64_t olderthanSeconds);

// Steps of "flowInput" for one packet: counts it in the table. Returns true when the
// packet goes on to "overlayInput" (not for accounting copies or while not set up).
bool FlowAccount(corvanePacket& pkt);

// Flows in use right now.
size_t FlowCount();

// The clock of the flow table and its ager (tests inject one); nullptr restores the system clock.
using FlowClockFn = FlowTime (*)();
void SetFlowClock(FlowClockFn fn);

// "2/1 3:4:5 PM": day/month hour:minute:second on a 12-hour clock, no leading zeros, local time.
std::string FormatFlowTime(FlowTime t);

void flowInput(StartBarrier& wg);
void flowCleaner();

}  // namespace dplane
