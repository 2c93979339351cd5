/*
 * Builds the data plane's table of packet counters at compile time, giving each counter its fixed
 * name, and offers ways to reset the counts and look up a name. The names are kept in the same
 * order as the arc::Counter values, so table entry i is the counter whose value is i. MakeTable
 * builds one zeroed ArcCounter per name. initCounters and ClearCounters both reset only the counts
 * and leave the names alone.
 */
#include "dplane/counters.h"

#include <utility>

namespace dplane {

namespace {
// The order must match arc::Counter's values. A name inserted anywhere but the end shifts the name
// of every later counter. A longer list fails to compile, while a shorter one leaves empty names
// at the end.
constexpr std::array<std::string_view, kNumArcCounters> kNames = {
    "pktDroppedArcNotSetup",
    "pktNotIPPacket",
    "pktIgnoredMultiCastPacket",
    "pktIgnopktOverlayLookupSuccess",
    "pktOverlayLookupFailure",
    "pktCountTunTap",
    "pktCountEthernetInput",
    "pktCountOverlayInput",
    "pktCountOverlayDropInvalidTunnel",
    "pktCountCovxlanInput",
    "pktCountCovxlanDropInvalidTunnel",
    "pktCountTunnelInput",
    "pktCountTunnelInputTLS",
    "pktCountTunnelInputTLSSerializeError",
    "pktCountTunnelInputTLSTransmitted",
    "pktCountTunnelInputUnencryptedTx",
    "pktCountTunnelInputEncryptedTx",
    "pktCountTunnelInputEncryptFailure",
    "pktCountTunnelInputSerializeFailure",
    "pktCountTunnelDecodeFailure",
    "pktCountTunnelTunTapWrite",
    "pktCountTunnelDecodeAuthFailure",
    "pktCountTunnelDecryptionFailure",
    "pktCountTunnelMissingRTEP",
    "pktCountTunnelReadFailure",
    "pktCountTunnelInputWriteFailure",
    "pktCountTunnelCipherAlignFailure",
    "ptkCountTunnelCipherKeyAllocFailure",
    "pktCountTunnelCipherTextTooShort",
    "pktCountTunnelCipherTextInvalidBlockSize",
    "pktCountTunnelCryptoDecoded",
    "pktCountTunnelDecodeAuthSuccess",
    "pktCountTunnelDecryptionSuccess",
    "pktCountTunnelUnencryptedRx",
    "pktCountTunnelMissingAuthKey",
    "pktCountTunnelMissingDecrKey",
    "pktCountTunnelEncryptPlainTextUnalignedDrop",
    "pktCountTunnelEncryptFailure",
    "pktCountTunnelPlainTextTooShort",
    "pktCountTunnelPlainTextNotBlockSizeMultiple",
    "pktCountTunnelEncryptSuccess",
    "pktCountStunClientFailedStunBind",
    "pktCountTunnelFailedKeepAliveSend",
    "pktCountOverlayTreeChurned",
    "pktCountOSRouteProgrammed",
    "pktCountOSRouteProgramSkippedDuplicate",
    "pktCountOSRouteProgramSkippedCIDRFail",
    "pktCountOSRouteProgramAssertionFail",
    "pktCountOSRouteProgramFailMissingTAP",
    "pktCountOSRouteAddFail",
    "pktCountOSRouteDelFail",
    "pktCountInternetTraffic",
    "pktCountFlowTableInput",
    "pktCountExistingFlowIDHIT",
    "pktCountNewFlowCreated",
    "pktCountNewFlowCreationFailed",
    "pktCountNoFreeFlowEntries",
    "pktCountIncomingFlow",
    "pktCountFlowEntryTimedOut",
    "pktCountFlowCleanupFail",
    "pktCountTunTapWriteFailureMissingTun",
    "pktCountTapWriteFailure",
    "pktCountWindowsArpRequest",
    "pktCountWindowsArpReply",
    "pktCountTunnelMissEncrKey",
    "pktCountOSRouteKernelGwAdd",
    "pktCountOSRouteKernelGwDel",
    "pktCountKeysBeforeTunnel",
    "pktCountIPFragments",
    "pktCountClamdActive",
    "pktCountClamdFailed",
    "pktCountMalwareDetected",
    "pktCountVirusDetected",
    "pktCountTunTapRecreated",
    "pktCountTunTapRecreateFailed",
};

template <size_t... I>
constexpr std::array<ArcCounter, kNumArcCounters> MakeTable(std::index_sequence<I...>) {
  // For I = 0..74 this builds 75 entries with a zero count and kNames[I]. Returning a braced
  // prvalue builds the array in place, which matters because std::atomic cannot be copied or
  // moved.
  return {ArcCounter{{0}, kNames[I]}...};
}

}  // namespace

// Constant-initialised, so the table is usable from any other static initialiser.
constinit std::array<ArcCounter, kNumArcCounters> ArcCounters = MakeTable(std::make_index_sequence<kNumArcCounters>());

void initCounters() {
  // These are relaxed stores, so an increment running at the same time may land just after the
  // reset.
  for (auto& c : ArcCounters) c.PktCnt.store(0, std::memory_order_relaxed);
}

void ClearCounters() {
  for (auto& c : ArcCounters) c.PktCnt.store(0, std::memory_order_relaxed);
}

// An index of 75 or more gives an empty view instead of reading past kNames.
std::string_view ArcCounterName(size_t i) { return i < kNumArcCounters ? kNames[i] : std::string_view(); }

}  // namespace dplane
