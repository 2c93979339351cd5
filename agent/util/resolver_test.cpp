/*
 * Checks the caching resolver with injected lookup functions in place of the system resolver,
 * apart from two real calls in HostNameCheck. The cases cover concurrent callers sharing one
 * system lookup, deadlines and a lookup thread that outlives its resolver, failures that are not
 * cached, the refresh rules, name validation, and a Ticker that stops calling its function once
 * destroyed.
 */
#include "util/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

namespace util {
namespace {

TEST(Resolver, ConcurrentLookupsShareOneSystemLookup) {
  std::atomic<int> calls{0};
  CachingResolver r([&](const std::string&) {
    ++calls;
    // The 100 ms sleep keeps the first lookup in flight while the other seven threads arrive and
    // join its future.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return LookupResult{{"192.0.2.7"}, ""};
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] { EXPECT_EQ(r.Lookup("one.test").addrs, std::vector<std::string>{"192.0.2.7"}); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  // An invalid name is refused in Resolve before the function is called, so the count stays 1.
  EXPECT_FALSE(r.Lookup("bad name").error.empty());
  EXPECT_EQ(calls.load(), 1);
}

// A caller gives up at its deadline while a hanging system lookup goes on; its answer
// still fills the cache, and the resolver can go away before the lookup ends.
TEST(Resolver, LookupStopsWaitingAtTheDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    // Captured by value so the function stays valid in the detached thread after the resolver's
    // scope ends.
    CachingResolver r([released, calls](const std::string&) {
      ++*calls;
      released.wait();
      return LookupResult{{"192.0.2.5"}, ""};
    });
    auto start = std::chrono::steady_clock::now();
    LookupResult lr = r.Lookup("slow.test", start + std::chrono::milliseconds(100));
    EXPECT_EQ(lr.error, "lookup slow.test: i/o timeout");
    // Waiting for the lookup would never return (it is released below); 10 s is the 100 ms
    // deadline with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A deadline already passed times out at once; the name is still in flight, so no second call
    // starts.
    EXPECT_EQ(r.Lookup("slow.test", std::chrono::steady_clock::now()).error, "lookup slow.test: i/o timeout");
    release->set_value();
    // Without a deadline this joins the finished future or reads the cache.
    EXPECT_EQ(r.Lookup("slow.test").addrs, std::vector<std::string>{"192.0.2.5"});
    EXPECT_EQ(calls->load(), 1);

    auto hang = std::make_shared<std::promise<void>>();
    r.SetLookupFn([h = hang->get_future().share()](const std::string&) {
      h.wait();
      return LookupResult{{"192.0.2.6"}, ""};
    });
    // A new name with the hanging function times out and leaves a thread blocked on hang.
    EXPECT_FALSE(r.Lookup("gone.test", std::chrono::steady_clock::now()).error.empty());
    // Moving hang into release lets it be fulfilled after the block destroys r.
    release = hang;
  }
  release->set_value();  // the lookup thread ends after its resolver
}

TEST(Resolver, FailuresAreNotCached) {
  std::atomic<int> calls{0};
  CachingResolver r([&](const std::string&) {
    ++calls;
    // The first call fails and every later one succeeds.
    return calls.load() == 1 ? LookupResult{{}, "lookup x: temporary failure"} : LookupResult{{"192.0.2.9"}, ""};
  });
  EXPECT_FALSE(r.Lookup("x.test").error.empty());
  EXPECT_EQ(r.Lookup("x.test").addrs, std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(r.Lookup("x.test").addrs, std::vector<std::string>{"192.0.2.9"});
  // The third lookup is answered from the cache.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Resolver, RefreshDropsUnusedAndFailedEntries) {
  std::mutex mu;
  std::map<std::string, LookupResult> answers = {{"a.test", {{"192.0.2.1"}, ""}}, {"b.test", {{"192.0.2.2"}, ""}}};
  CachingResolver r([&](const std::string& h) {
    std::lock_guard<std::mutex> lk(mu);
    return answers[h];
  });
  r.Lookup("a.test");
  r.Lookup("b.test");
  {
    std::lock_guard<std::mutex> lk(mu);
    answers["a.test"] = {{"192.0.2.10", "2001:db8::1"}, ""};
    answers["b.test"] = {{}, "lookup b.test: server misbehaving"};
  }
  // Both entries come fresh from Lookup and so count as used; a.test takes its new answer, b.test
  // fails and is dropped.
  r.Refresh(true);
  EXPECT_EQ(r.Names(), std::vector<std::string>{"a.test"});
  EXPECT_EQ(r.Lookup("a.test").addrs, (std::vector<std::string>{"192.0.2.10", "2001:db8::1"}));
  r.Refresh(true);  // used since the last refresh: kept
  r.Refresh(true);  // not used since: dropped
  EXPECT_TRUE(r.Names().empty());
}

TEST(Resolver, HostNameCheck) {
  for (const char* ok : {"localhost", "a.b-c.example", "10.0.0.1", "::1", "x_y.test"}) {
    EXPECT_TRUE(IsValidHostName(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string("a..b"), std::string(".a"), std::string("a b"),
                          std::string("a;rm"), std::string(64, 'a') + ".test", std::string("a/b")}) {
    EXPECT_FALSE(IsValidHostName(bad)) << bad;
  }
  // A name with a space fails validation before getaddrinfo.
  EXPECT_FALSE(SystemLookup("no such host").error.empty());
  // A numeric address resolves without any DNS server.
  EXPECT_EQ(SystemLookup("127.0.0.1").addrs, std::vector<std::string>{"127.0.0.1"});
}

TEST(Ticker, RunsUntilDestroyed) {
  std::atomic<int> n{0};
  {
    Ticker t(std::chrono::milliseconds(5), [&] { ++n; });
    while (n.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once the destructor has joined the thread no call may follow; 20 ms spans four intervals.
  int after = n.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n.load(), after);
}

}  // namespace
}  // namespace util
