// The six counter hooks of the cloud client, bound once by the management counters
// (RestCountersSetup). Until then every call does nothing. Binding and calls may happen
// on different threads (the refresher runs from start-up), so the hooks sit behind a lock.
#pragma once

#include <functional>

namespace util {

void RestCountersSetup(std::function<void()> dnsRefreshCntr, std::function<void(bool)> tlsDialStatusCntr,
                       std::function<void(bool)> httpDialStatusCntr, std::function<void()> tlsDialCloseCntr,
                       std::function<void()> httpDialCloseCntr, std::function<void(bool)> dnsCacheResolverFailure);

void CallDnsRefreshCntr();
void CallTlsDialStatusCntr(bool ok);
void CallHttpDialStatusCntr(bool ok);
void CallTlsDialCloseCntr();
void CallHttpDialCloseCntr();
// Returns false when the hook is not bound.
bool CallDnsCacheResolverFailure(bool failed);

}  // namespace util
