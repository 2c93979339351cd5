/*
 * Implements name checks, a getaddrinfo lookup, the caching resolver, a periodic Ticker and the
 * process-wide refresher. Lookup takes State's mutex to consult the cache and the in-flight map,
 * starts at most one detached thread per name, and waits on a shared future up to the caller's
 * deadline; that thread stores a successful answer and clears the in-flight entry before
 * fulfilling the promise. Refresh copies the cached names under the lock, resolves them without
 * it, then stores or erases each one. The lookup thread holds a shared_ptr to State, so it may
 * finish after the resolver is gone.
 */
#include "util/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <unordered_set>

#include "util/cloudhooks.h"
#include "util/log.h"
#include "util/oshooks.h"

namespace util {

bool IsValidHostName(const std::string& host) {
  // IP literals skip the label rules, so '::1' with its colons passes.
  if (IsValidIP(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      // An empty label, as in '.a' or 'a..b', is refused; a trailing dot ends the loop with a
      // count of 0 and is accepted.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    // Counts characters since the last dot; the 64th rejects the name.
    if (++label > 63) return false;
  }
  return true;
}

LookupResult SystemLookup(const std::string& host) {
  LookupResult r;
  // Checked before getaddrinfo so names with spaces or shell characters do not reach the system
  // resolver.
  if (!IsValidHostName(host)) {
    r.error = "lookup " + host + ": invalid host name";
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM gives one entry per address instead of one per socket type; the set below removes
  // remaining repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    r.error = "lookup " + host + ": " + gai_strerror(rc);
    return r;
  }
  std::unordered_set<std::string> seen;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Only the first occurrence is kept, in the system resolver's order.
    if (seen.insert(buf).second) r.addrs.emplace_back(buf);
  }
  freeaddrinfo(res);
  // A success without any IPv4 or IPv6 address becomes an error, so no empty list gets cached.
  if (r.addrs.empty()) r.error = "lookup " + host + ": no such host";
  return r;
}

CachingResolver::CachingResolver(LookupFn sys) : st_(std::make_shared<State>()) { st_->sys = std::move(sys); }

LookupResult CachingResolver::Resolve(State& st, const std::string& host) {
  LookupFn fn;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    // The function is copied under the lock so SetLookupFn can replace it meanwhile; the call
    // itself runs unlocked.
    fn = st.sys;
  }
  if (!IsValidHostName(host)) return {{}, "lookup " + host + ": invalid host name"};
  LookupResult r = fn(host);
  // An injected function may return neither addresses nor error; this makes it an error so Lookup
  // does not cache it.
  if (r.error.empty() && r.addrs.empty()) r.error = "lookup " + host + ": no such host";
  return r;
}

LookupResult CachingResolver::Lookup(const std::string& host, Deadline deadline) {
  std::shared_future<LookupResult> pending;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto it = st_->cache.find(host);
    if (it != st_->cache.end()) {
      // Marks the entry so the next Refresh(true) keeps it.
      it->second.used = true;
      return {it->second.addrs, ""};
    }
    auto f = st_->inflight.find(host);
    if (f != st_->inflight.end()) {
      pending = f->second;
    } else {
      // The system lookup cannot be cancelled: it runs on to its end on its own thread and
      // fills the cache for the next caller. One thread per name at most.
      auto done = std::make_shared<std::promise<LookupResult>>();
      pending = done->get_future().share();
      st_->inflight[host] = pending;
      // The thread captures the shared_ptr, not this, which keeps State alive after the resolver
      // is destroyed.
      std::thread([st = st_, host, done] {
        LookupResult r = Resolve(*st, host);
        {
          std::lock_guard<std::mutex> lk(st->mu);
          // Only successes are stored; a new entry starts as used so it survives the first
          // refresh.
          if (r.error.empty()) st->cache[host] = Entry{r.addrs, true};
          st->inflight.erase(host);
        }
        done->set_value(std::move(r));
      }).detach();
    }
  }
  // Deadline::max() waits without limit; a caller that times out leaves the lookup running.
  if (deadline != Deadline::max() && pending.wait_until(deadline) != std::future_status::ready) {
    return {{}, "lookup " + host + ": i/o timeout"};
  }
  return pending.get();
}

void CachingResolver::Refresh(bool dropUnused) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    for (auto it = st_->cache.begin(); it != st_->cache.end();) {
      if (dropUnused && !it->second.used) {
        it = st_->cache.erase(it);
        continue;
      }
      names.push_back(it->first);
      ++it;
    }
  }
  for (const auto& name : names) {
    LookupResult r = Resolve(*st_, name);
    std::lock_guard<std::mutex> lk(st_->mu);
    auto it = st_->cache.find(name);
    // A failed re-lookup drops the entry, so the next Lookup asks the system again.
    if (!r.error.empty()) {
      LOG_WARN("DNS refresh of ", name, " failed: ", r.error);
      if (it != st_->cache.end()) st_->cache.erase(it);
      continue;
    }
    // A lookup that ran meanwhile may have stored a newer answer; either is current.
    Entry& e = st_->cache[name];
    e.addrs = std::move(r.addrs);
    // Cleared so the entry survives the next refresh only if it is looked up in between.
    e.used = false;
  }
}

std::vector<std::string> CachingResolver::Names() {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : st_->cache) out.push_back(k);
  return out;
}

void CachingResolver::SetLookupFn(LookupFn fn) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->sys = std::move(fn);
}

CachingResolver& corvaneResolver() {
  // Never destroyed: one-shot refresh threads may still use it while the process exits.
  static CachingResolver* r = new CachingResolver;
  return *r;
}

Ticker::Ticker(std::chrono::milliseconds interval, std::function<void()> fn) {
  // The thread captures this; copying is deleted so the object the thread uses stays the one that
  // was built.
  thread_ = std::thread([this, interval, fn = std::move(fn)] {
    std::unique_lock<std::mutex> lk(mu_);
    // wait_for with the predicate returns true only once stop_ is set, so fn runs after each full
    // interval and a stop ends the wait at once.
    while (!cv_.wait_for(lk, interval, [this] { return stop_; })) {
      // fn runs without the lock so the destructor can set stop_ while it works.
      lk.unlock();
      fn();
      lk.lock();
    }
  });
}

Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // join waits for a running fn call to return.
  thread_.join();
}

void StartResolverRefresher() {
  // Lives for the whole process, like the resolver it refreshes.
  static Ticker* refresher = new Ticker(std::chrono::seconds(900), [] {
    corvaneResolver().Refresh(true);
    CallDnsRefreshCntr();
  });
  (void)refresher;
}

}  // namespace util
