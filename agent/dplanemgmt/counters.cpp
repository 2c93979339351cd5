/*
 * Defines the counter table and the operations on it. Each slot pairs an atomic count with a fixed
 * name, and an enum position indexes straight into the table. Increments arrive by position, which
 * is bounds-checked, or by name, which is found by a scan. Listing reads each count with its own
 * relaxed load, so a list is not one instant across all counters. InitUtilCounters hands the six
 * hook functions below to the cloud client's setup.
 */
#include "dplanemgmt/counters.h"

#include "util/cloudhooks.h"

namespace dplanemgmt {

// Rows must stay in the enum's order: CntrIncrement goes by position while listing and
// CntrIncrementByName go by the name stored here, so a row out of place counts under another name.
std::array<MgmtCounter, kNumMgmtCounters> MgmtCounters = {{
    {{0}, "mgmtOverlayRouteAdd"},
    {{0}, "mgmtOverlayRouteRemove"},
    {{0}, "mgmtTunnelProgram"},
    {{0}, "mgmtTunnelRemove"},
    {{0}, "mgmtOverlayRouteInvalidCIDR"},
    {{0}, "mgmtOverlayRouteInvalidOper"},
    {{0}, "mgmtOverlayRouteDataplaneFail"},
    {{0}, "mgmtTunnelProgramDataplaneFail"},
    {{0}, "mgmtTunnelRemoveDataplaneFail"},
    {{0}, "mgmtEncrKeyAdd"},
    {{0}, "mgmtEncrKeyAddDataplaneFail"},
    {{0}, "mgmtEncrKeyRemove"},
    {{0}, "mgmtOverlayRouteAddDataplaneFail"},
    {{0}, "mgmtOverlayRouteRemoveDataplaneFail"},
    {{0}, "mgmtTunnelDuplicateAddIgnore"},
    {{0}, "mgmtOverlayAddDuplicateIgnore"},
    {{0}, "mgmtDeviceAttachSent"},
    {{0}, "mgmtCEARegistrationFailure"},
    {{0}, "mgmtCDiscoveryFailure"},
    {{0}, "mgmtMissingNodeID"},
    {{0}, "mgmtHealthPingSent"},
    {{0}, "MgmtHealthPingRespUnauthorized"},
    {{0}, "mgmtHealthPingNAK"},
    {{0}, "MgmtHealthPingACK"},
    {{0}, "MgmtHealthPingACKWithConfigs"},
    {{0}, "MgmtWiFiIPChanged"},
    {{0}, "MgmtDeviceDetachSent"},
    {{0}, "MgmtCEAIsLoggedIn"},
    {{0}, "MgmtCEAIsLoggedOut"},
    {{0}, "mgmtUnsupportedMessage"},
    {{0}, "mgmtEncrytionEnableMessage"},
    {{0}, "mgmtEncrytionDisableMessage"},
    {{0}, "mgmtUIqueryOverlayRoutes"},
    {{0}, "mgmtUIqueryTunnelStats"},
    {{0}, "mgmtUIqueryVersion"},
    {{0}, "mgmtUIqueryStatus"},
    {{0}, "mgmtUIqueryGetAllMessages"},
    {{0}, "mgmtUIpostClearMessages"},
    {{0}, "mgmtUIGetRestPreferences"},
    {{0}, "mgmtUIPostRestPreferences"},
    {{0}, "mgmtUIDeleteRestPreferences"},
    {{0}, "mgmtDNSCacheRefresh"},
    {{0}, "mgmtTLSDialFailed"},
    {{0}, "mgmtTLSDialSuccess"},
    {{0}, "mgmtHTTPDialFailed"},
    {{0}, "mgmtHTTPDialSuccess"},
    {{0}, "mgmtTLSCloseCounter"},
    {{0}, "mgmtHTTPCloseCounter"},
    {{0}, "mgmtDNSCacheResolveFailure"},
    {{0}, "mgmtDNSCacheResolveSuccess"},
}};

void CntrIncrement(int cntr) {
  // RouteCounter's -1 for "no counter" lands here and is ignored, as is any position of 50 or
  // more.
  if (cntr < 0 || cntr >= kNumMgmtCounters) return;
  // Relaxed ordering is enough: each count stands alone and no other data is published through it.
  MgmtCounters[cntr].EventCount.fetch_add(1, std::memory_order_relaxed);
}

// Compares the name's content against each stored name in position order; the scan stops at the
// first match.
bool CntrIncrementByName(std::string_view name) {
  for (auto& c : MgmtCounters) {
    if (name == c.CntrName) {
      c.EventCount.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void ClearCounters() {
  // The clear is not atomic across the table: an increment racing with it survives on a counter
  // already cleared and is wiped on one not yet reached.
  for (auto& c : MgmtCounters) c.EventCount.store(0, std::memory_order_relaxed);
}

std::vector<MgmtCounterValue> ListCounters() {
  std::vector<MgmtCounterValue> out;
  out.reserve(kNumMgmtCounters);
  for (auto& c : MgmtCounters) out.push_back({c.CntrName, c.EventCount.load(std::memory_order_relaxed)});
  return out;
}

std::vector<MgmtCounterValue> ListNonZeroCounters() {
  std::vector<MgmtCounterValue> out;
  for (auto& c : MgmtCounters) {
    uint64_t n = c.EventCount.load(std::memory_order_relaxed);
    // Zero counts are skipped, so an empty result means nothing was counted since start or the
    // last clear.
    if (n != 0) out.push_back({c.CntrName, n});
  }
  return out;
}

void incrementDNSRefreshCounter() { CntrIncrement(mgmtDNSCacheRefresh); }
void incrementMgmtTLSCounter(bool status) { CntrIncrement(status ? mgmtTLSDialSuccess : mgmtTLSDialFailed); }
void incrementMgmtHTTPCounter(bool status) { CntrIncrement(status ? mgmtHTTPDialSuccess : mgmtHTTPDialFailed); }
void incrementMgmtTLSCloseCounter() { CntrIncrement(mgmtTLSCloseCounter); }
void incrementMgmtHTTPCloseCounter() { CntrIncrement(mgmtHTTPCloseCounter); }
// For the resolver hook true means the lookup failed.
void incrementDNSCacheResolveFailureCounter(bool status) {
  // True selects the failure counter, so a failed lookup adds 1 at position 48.
  CntrIncrement(status ? mgmtDNSCacheResolveFailure : mgmtDNSCacheResolveSuccess);
}

void InitUtilCounters() {
  util::RestCountersSetup(incrementDNSRefreshCounter, incrementMgmtTLSCounter, incrementMgmtHTTPCounter,
                          incrementMgmtTLSCloseCounter, incrementMgmtHTTPCloseCounter,
                          incrementDNSCacheResolveFailureCounter);
}

}  // namespace dplanemgmt
