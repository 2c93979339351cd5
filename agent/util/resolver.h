// The process-wide caching DNS resolver of the cloud client.
//
// A lookup answers from the cache when it can and marks the entry used; a miss asks the
// system resolver on a thread of its own, so a caller can give up at its deadline while the
// answer still fills the cache. Simultaneous lookups of one name share one system lookup. Failures
// are never stored: the next lookup asks again. A refresh drops the entries not used
// since the previous refresh and resolves the others again (an entry whose new lookup
// fails is dropped too). The refresher thread runs a refresh every 900 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

struct LookupResult {
  std::vector<std::string> addrs;  // IPv4 and IPv6 texts in the system resolver's order
  std::string error;               // empty on success
};

// getaddrinfo for host: every distinct address, or the error.
LookupResult SystemLookup(const std::string& host);

// A host name (letters, digits, "-", "_", dots; labels of 1..63; at most 253) or an IP literal.
bool IsValidHostName(const std::string& host);

class CachingResolver {
 public:
  using LookupFn = std::function<LookupResult(const std::string& host)>;
  using Deadline = std::chrono::steady_clock::time_point;
  explicit CachingResolver(LookupFn sys = SystemLookup);

  // The addresses of host, waiting for a system lookup at most until deadline (then the
  // error "lookup <host>: i/o timeout").
  LookupResult Lookup(const std::string& host, Deadline deadline = Deadline::max());
  // Drops unused entries (when dropUnused) and resolves the rest again.
  void Refresh(bool dropUnused = true);
  // Cached names (for tests and the shell).
  std::vector<std::string> Names();
  // Replaces the system lookup (tests).
  void SetLookupFn(LookupFn fn);

 private:
  struct Entry {
    std::vector<std::string> addrs;
    bool used = false;
  };
  // Shared with the lookup threads, which may outlive the resolver.
  struct State {
    std::mutex mu;
    LookupFn sys;
    std::map<std::string, Entry> cache;
    std::map<std::string, std::shared_future<LookupResult>> inflight;
  };
  static LookupResult Resolve(State& st, const std::string& host);

  std::shared_ptr<State> st_;
};

// The agent's resolver, created on first use.
CachingResolver& corvaneResolver();

// Runs fn every interval on a thread of its own until destroyed.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds interval, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Start-up step: starts the 900 s refresher of corvaneResolver (once; later calls do nothing).
void StartResolverRefresher();

}  // namespace util
