// The management counters: one fixed table of 50 named event counts, incremented by the
// control-message handlers, the local API, the session code and (through the six counter
// hooks bound at start-up) the cloud client; listed and cleared by the diagnostic shell.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dplanemgmt {

// Positions in the table; a counter's position is its identity.
enum MgmtCntr : int {
  mgmtOverlayRouteAdd = 0,
  mgmtOverlayRouteRemove = 1,
  mgmtTunnelProgram = 2,
  mgmtTunnelRemove = 3,
  mgmtOverlayRouteInvalidCIDR = 4,
  mgmtOverlayRouteInvalidOper = 5,
  mgmtOverlayRouteDataplaneFail = 6,
  mgmtTunnelProgramDataplaneFail = 7,
  mgmtTunnelRemoveDataplaneFail = 8,
  mgmtEncrKeyAdd = 9,
  mgmtEncrKeyAddDataplaneFail = 10,
  mgmtEncrKeyRemove = 11,
  mgmtOverlayRouteAddDataplaneFail = 12,
  mgmtOverlayRouteRemoveDataplaneFail = 13,
  mgmtTunnelDuplicateAddIgnore = 14,
  mgmtOverlayAddDuplicateIgnore = 15,
  mgmtDeviceAttachSent = 16,
  mgmtCEARegistrationFailure = 17,
  mgmtCDiscoveryFailure = 18,
  mgmtMissingNodeID = 19,
  mgmtHealthPingSent = 20,
  MgmtHealthPingRespUnauthorized = 21,
  mgmtHealthPingNAK = 22,
  MgmtHealthPingACK = 23,
  MgmtHealthPingACKWithConfigs = 24,
  MgmtWiFiIPChanged = 25,
  MgmtDeviceDetachSent = 26,
  MgmtCEAIsLoggedIn = 27,
  MgmtCEAIsLoggedOut = 28,
  mgmtUnsupportedMessage = 29,
  mgmtEncrytionEnableMessage = 30,
  mgmtEncrytionDisableMessage = 31,
  mgmtUIqueryOverlayRoutes = 32,
  mgmtUIqueryTunnelStats = 33,
  mgmtUIqueryVersion = 34,
  mgmtUIqueryStatus = 35,
  mgmtUIqueryGetAllMessages = 36,
  mgmtUIpostClearMessages = 37,
  mgmtUIGetRestPreferences = 38,
  mgmtUIPostRestPreferences = 39,
  mgmtUIDeleteRestPreferences = 40,
  mgmtDNSCacheRefresh = 41,
  mgmtTLSDialFailed = 42,
  mgmtTLSDialSuccess = 43,
  mgmtHTTPDialFailed = 44,
  mgmtHTTPDialSuccess = 45,
  mgmtTLSCloseCounter = 46,
  mgmtHTTPCloseCounter = 47,
  mgmtDNSCacheResolveFailure = 48,
  mgmtDNSCacheResolveSuccess = 49,
};

inline constexpr int kNumMgmtCounters = 50;

// One entry: the count since start or the last clear, and the counter's fixed name.
// Counts are atomics so that increments from many threads and the shell's clear never race.
struct MgmtCounter {
  std::atomic<uint64_t> EventCount{0};
  const char* CntrName = "";
};

// The table, in position order; never resized or reordered.
extern std::array<MgmtCounter, kNumMgmtCounters> MgmtCounters;

// Adds 1 to the count at position cntr; a position outside 0..49 is ignored.
void CntrIncrement(int cntr);
// Adds 1 to the counter of that name; false when no counter has it.
bool CntrIncrementByName(std::string_view name);
// Sets every count to 0; the names stay.
void ClearCounters();

// A name and count as read at one moment.
struct MgmtCounterValue {
  std::string CntrName;
  uint64_t EventCount = 0;
};
// All 50 entries in position order.
std::vector<MgmtCounterValue> ListCounters();
// Only the entries whose count is not 0, in position order (what the shell lists).
std::vector<MgmtCounterValue> ListNonZeroCounters();

// The six counter hooks of the cloud client and their binding (InitUtilCounters).
void incrementDNSRefreshCounter();
void incrementMgmtTLSCounter(bool status);
void incrementMgmtHTTPCounter(bool status);
void incrementMgmtTLSCloseCounter();
void incrementMgmtHTTPCloseCounter();
void incrementDNSCacheResolveFailureCounter(bool status);
void InitUtilCounters();

}  // namespace dplanemgmt
