// The 73 packet counters of the data plane: one fixed table, addressed by index.
// Each counter sits on its own cache line: the stages increment different counters on
// different cores, and a shared line would make every increment a cache miss.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "dplane/constants.h"

namespace dplane {

// Counter indexes; the enumerator is the counter's name exactly as listed by the shell
// (including the two historical spellings "pktIgnopkt..." and "ptkCount...").
namespace arc {
enum Counter : int {
  pktDroppedArcNotSetup = 0,
  pktNotIPPacket = 1,
  pktIgnoredMultiCastPacket = 2,
  pktIgnopktOverlayLookupSuccess = 3,
  pktOverlayLookupFailure = 4,
  pktCountTunTap = 5,
  pktCountEthernetInput = 6,
  pktCountOverlayInput = 7,
  pktCountOverlayDropInvalidTunnel = 8,
  pktCountCovxlanInput = 9,
  pktCountCovxlanDropInvalidTunnel = 10,
  pktCountTunnelInput = 11,
  pktCountTunnelInputTLS = 12,
  pktCountTunnelInputTLSSerializeError = 13,
  pktCountTunnelInputTLSTransmitted = 14,
  pktCountTunnelInputUnencryptedTx = 15,
  pktCountTunnelInputEncryptedTx = 16,
  pktCountTunnelInputEncryptFailure = 17,
  pktCountTunnelInputSerializeFailure = 18,
  pktCountTunnelDecodeFailure = 19,
  pktCountTunnelTunTapWrite = 20,
  pktCountTunnelDecodeAuthFailure = 21,
  pktCountTunnelDecryptionFailure = 22,
  pktCountTunnelMissingRTEP = 23,
  pktCountTunnelReadFailure = 24,
  pktCountTunnelInputWriteFailure = 25,
  pktCountTunnelCipherAlignFailure = 26,
  ptkCountTunnelCipherKeyAllocFailure = 27,
  pktCountTunnelCipherTextTooShort = 28,
  pktCountTunnelCipherTextInvalidBlockSize = 29,
  pktCountTunnelCryptoDecoded = 30,
  pktCountTunnelDecodeAuthSuccess = 31,
  pktCountTunnelDecryptionSuccess = 32,
  pktCountTunnelUnencryptedRx = 33,
  pktCountTunnelMissingAuthKey = 34,
  pktCountTunnelMissingDecrKey = 35,
  pktCountTunnelEncryptPlainTextUnalignedDrop = 36,
  pktCountTunnelEncryptFailure = 37,
  pktCountTunnelPlainTextTooShort = 38,
  pktCountTunnelPlainTextNotBlockSizeMultiple = 39,
  pktCountTunnelEncryptSuccess = 40,
  pktCountStunClientFailedStunBind = 41,
  pktCountTunnelFailedKeepAliveSend = 42,
  pktCountOverlayTreeChurned = 43,
  pktCountOSRouteProgrammed = 44,
  pktCountOSRouteProgramSkippedDuplicate = 45,
  pktCountOSRouteProgramSkippedCIDRFail = 46,
  pktCountOSRouteProgramAssertionFail = 47,
  pktCountOSRouteProgramFailMissingTAP = 48,
  pktCountOSRouteAddFail = 49,
  pktCountOSRouteDelFail = 50,
  pktCountInternetTraffic = 51,
  pktCountFlowTableInput = 52,
  pktCountExistingFlowIDHIT = 53,
  pktCountNewFlowCreated = 54,
  pktCountNewFlowCreationFailed = 55,
  pktCountNoFreeFlowEntries = 56,
  pktCountIncomingFlow = 57,
  pktCountFlowEntryTimedOut = 58,
  pktCountFlowCleanupFail = 59,
  pktCountTunTapWriteFailureMissingTun = 60,
  pktCountTapWriteFailure = 61,
  pktCountWindowsArpRequest = 62,
  pktCountWindowsArpReply = 63,
  pktCountTunnelMissEncrKey = 64,
  pktCountOSRouteKernelGwAdd = 65,
  pktCountOSRouteKernelGwDel = 66,
  pktCountKeysBeforeTunnel = 67,
  pktCountIPFragments = 68,
  pktCountClamdActive = 69,
  pktCountClamdFailed = 70,
  pktCountMalwareDetected = 71,
  pktCountVirusDetected = 72,
  pktCountTunTapRecreated = 73,     // the TUN vanished under a session and was made again
  pktCountTunTapRecreateFailed = 74,
};
}  // namespace arc

struct alignas(64) ArcCounter {
  std::atomic<uint64_t> PktCnt{0};
  std::string_view CntrName;  // fixed at load, never written again
};

// The table (never grows; counts need not be exact under contention, but never tear).
extern std::array<ArcCounter, kNumArcCounters> ArcCounters;

// Sets every count to 0 (start-up of the pipeline; the names are fixed at load).
void initCounters();

inline void cntrIncrement(arc::Counter cntr) {
  ArcCounters[static_cast<size_t>(cntr)].PktCnt.fetch_add(1, std::memory_order_relaxed);
}
inline void cntrAdd(arc::Counter cntr, uint64_t n) {
  ArcCounters[static_cast<size_t>(cntr)].PktCnt.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t cntrValue(arc::Counter cntr) {
  return ArcCounters[static_cast<size_t>(cntr)].PktCnt.load(std::memory_order_relaxed);
}

// Sets every count to 0 (the shell's clear command).
void ClearCounters();

// The fixed name of counter i (empty when i is out of range).
std::string_view ArcCounterName(size_t i);

}  // namespace dplane
