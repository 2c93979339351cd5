/*
 * Keeps the six counter callbacks in one struct behind a mutex. RestCountersSetup replaces them
 * all at once. Each Call function copies the whole set under the lock and then invokes its one
 * hook outside it, so a slow hook never holds up binding or other callers.
 */
#include "util/cloudhooks.h"

#include <mutex>

namespace util {

namespace {

struct Hooks {
  std::function<void()> dnsRefresh;
  std::function<void(bool)> tlsDialStatus;
  std::function<void(bool)> httpDialStatus;
  std::function<void()> tlsDialClose;
  std::function<void()> httpDialClose;
  std::function<void(bool)> dnsFailure;
};

std::mutex g_mu;
Hooks g_hooks;

// Returns a copy, so a rebind during a call cannot change a hook that is already running.
Hooks Get() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_hooks;
}

}  // namespace

void RestCountersSetup(std::function<void()> dnsRefreshCntr, std::function<void(bool)> tlsDialStatusCntr,
                       std::function<void(bool)> httpDialStatusCntr, std::function<void()> tlsDialCloseCntr,
                       std::function<void()> httpDialCloseCntr, std::function<void(bool)> dnsCacheResolverFailure) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_hooks = Hooks{std::move(dnsRefreshCntr),   std::move(tlsDialStatusCntr), std::move(httpDialStatusCntr),
                  std::move(tlsDialCloseCntr), std::move(httpDialCloseCntr), std::move(dnsCacheResolverFailure)};
}

void CallDnsRefreshCntr() {
  // An empty std::function tests false, so an unbound hook is skipped.
  if (auto h = Get().dnsRefresh) h();
}
void CallTlsDialStatusCntr(bool ok) {
  if (auto h = Get().tlsDialStatus) h(ok);
}
void CallHttpDialStatusCntr(bool ok) {
  if (auto h = Get().httpDialStatus) h(ok);
}
void CallTlsDialCloseCntr() {
  if (auto h = Get().tlsDialClose) h();
}
void CallHttpDialCloseCntr() {
  if (auto h = Get().httpDialClose) h();
}
bool CallDnsCacheResolverFailure(bool failed) {
  auto h = Get().dnsFailure;
  if (!h) return false;
  h(failed);
  return true;
}

}  // namespace util
