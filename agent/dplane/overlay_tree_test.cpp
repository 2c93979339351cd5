// The prefix tree: parsing, longest-prefix lookup, deletion of covered prefixes, order,
// and a randomised check against a linear scan.
#include "dplane/overlay_tree.h"

#include <gtest/gtest.h>

#include <random>

namespace dplane {
namespace {

// Parses text or fails the test, returning an empty Prefix4{} so that the test body keeps running.
Prefix4 P(const char* text) {
  auto p = ParsePrefix4(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix4{});
}
Ip4 A(const char* text) {
  Ip4 a = 0;
  EXPECT_TRUE(ParseIp4(text, &a)) << text;
  return a;
}

TEST(Prefix4Parse, CanonicalFormAndRefusals) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.20.0.0/16", "10.20.0.0/16"},
      {"10.20.3.4/16", "10.20.0.0/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"128.0.0.0/1", "128.0.0.0/1"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0/8", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"010.0.0.0/8", nullptr},
      {"10.0.0.0/08", nullptr},
      {"fd00::/8", nullptr},
      {"", nullptr},
      {"10.0.0.0/8 ", nullptr},
  };
  for (const Case& c : cases) {
    auto p = ParsePrefix4(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.in;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(PrefixToString(*p), c.want) << c.in;
    }
  }
  EXPECT_EQ(MaskToString(16), "255.255.0.0");
  // MaskOf(0) is 0, so the /0 mask prints as all zeros.
  EXPECT_EQ(MaskToString(0), "0.0.0.0");
}

TEST(PrefixTree, LongestPrefixLookup) {
  PrefixTree t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 3);
  t.Insert(P("10.1.0.0/16"), 4);
  t.Insert(P("10.1.2.0/23"), 5);
  t.Insert(P("10.1.2.3/32"), 6);
  t.Insert(P("192.168.1.0/25"), 7);
  t.Insert(P("192.168.1.128/25"), 8);
  // Replacing a value stores 9 in the /16's slot because an equal length passes Insert's check. It
  // adds no entry, so Size stays at 7.
  t.Insert(P("10.1.0.0/16"), 9);  // replaces
  struct Case {
    const char* addr;
    int32_t want;
  } cases[] = {
      {"10.1.2.3", 6}, {"10.1.2.4", 5},    {"10.1.3.255", 5},    {"10.1.4.0", 9}, {"10.2.0.1", 3},
      {"11.0.0.1", 1}, {"192.168.1.1", 7}, {"192.168.1.200", 8}, {"0.0.0.0", 1},  {"255.255.255.255", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Lookup(A(c.addr)), c.want) << c.addr;
  EXPECT_EQ(t.Size(), 7u);

  t.Remove(P("0.0.0.0/0"));
  EXPECT_FALSE(t.Lookup(A("11.0.0.1")));
  // A network lookup finds the most specific stored prefix equal to or containing it.
  auto n = t.LookupNetwork(P("10.1.2.0/24"));
  ASSERT_TRUE(n);
  EXPECT_EQ(PrefixToString(n->first), "10.1.2.0/23");
  EXPECT_FALSE(t.LookupNetwork(P("10.0.0.0/7")));
  EXPECT_EQ(t.LookupNetwork(P("10.1.2.3/32"))->second, 6);
}

TEST(PrefixTree, DeleteTakesCoveredPrefixesRemoveOnlyItself) {
  PrefixTree t;
  for (const char* p : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.255.255.255/32", "11.0.0.0/8", "9.0.0.0/8"})
    t.Insert(P(p), 1);
  EXPECT_EQ(t.Delete(P("10.0.0.0/8")), 4u);
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_FALSE(t.Lookup(A("10.1.2.3")));
  EXPECT_EQ(t.Lookup(A("11.1.1.1")), 1);
  EXPECT_EQ(t.Delete(P("10.0.0.0/8")), 0u);

  t.Insert(P("10.0.0.0/8"), 3);
  t.Insert(P("10.1.0.0/16"), 4);
  EXPECT_TRUE(t.Remove(P("10.0.0.0/8")));
  EXPECT_EQ(t.Lookup(A("10.1.0.1")), 4);
  EXPECT_FALSE(t.Lookup(A("10.2.0.1")));
  EXPECT_FALSE(t.Remove(P("10.0.0.0/8")));
}

// A node (2 KB) goes back to the system with the last prefix it holds: a withdrawn
// configuration of many routes leaves no empty nodes behind.
TEST(PrefixTree, RemovedPrefixesGiveTheirNodesBack) {
  PrefixTree t;
  auto sub = [](int i) { return MakePrefix(A("10.0.0.0") + (static_cast<Ip4>(i) << 8), 28); };
  t.Insert(P("10.0.0.0/8"), 1);
  for (int i = 0; i < 1000; ++i) t.Insert(sub(i), 2);  // one /28 in each of 1,000 /24s: a node each
  const size_t full = t.NodeCount();
  EXPECT_GE(full, 1000u);
  // Each even /28 is the only prefix in its node, so removing it frees that node. sub(0) falls
  // back to the /8, while sub(1) keeps its own /28.
  for (int i = 0; i < 1000; i += 2) EXPECT_TRUE(t.Remove(sub(i)));
  EXPECT_LE(t.NodeCount(), full - 500);
  EXPECT_EQ(t.Lookup(sub(0).addr), 1);
  EXPECT_EQ(t.Lookup(sub(1).addr), 2);
  // Every fourth index is inserted again (250 prefixes), reusing freed node slots. sub(2) stays
  // removed, so it resolves to the /8.
  for (int i = 0; i < 1000; i += 4) t.Insert(sub(i), 3);  // freed places are taken again
  EXPECT_EQ(t.Lookup(sub(0).addr), 3);
  EXPECT_EQ(t.Lookup(sub(2).addr), 1);

  EXPECT_EQ(t.Delete(P("10.0.0.0/9")), 750u);  // the /28s, by range
  EXPECT_EQ(t.Lookup(sub(4).addr), 1);
  EXPECT_TRUE(t.Remove(P("10.0.0.0/8")));
  // With the last prefix gone, the root's count is zero, so the node tables shrink to the root
  // alone.
  EXPECT_EQ(t.NodeCount(), 1u);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_FALSE(t.Lookup(sub(4).addr));
  t.Insert(sub(7), 4);
  EXPECT_EQ(t.Lookup(sub(7).addr), 4);
  EXPECT_EQ(t.NodeCount(), 4u);  // root, 10, 10.0, 10.0.7
}

TEST(PrefixTree, EntriesInAddressOrderShorterFirst) {
  PrefixTree t;
  for (const char* p : {"128.0.0.0/1", "10.1.0.0/16", "10.0.0.0/8", "0.0.0.0/1", "10.0.0.0/16", "0.0.0.0/0"})
    t.Insert(P(p), 0);
  std::vector<std::string> got;
  for (auto& [p, v] : t.Entries()) got.push_back(PrefixToString(p));
  EXPECT_EQ(got, (std::vector<std::string>{"0.0.0.0/0", "0.0.0.0/1", "10.0.0.0/8", "10.0.0.0/16", "10.1.0.0/16",
                                           "128.0.0.0/1"}));
}

// The trie against a linear scan over random prefixes, inserts, removals and deletions.
TEST(PrefixTree, MatchesLinearScan) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261212);
  PrefixTree t;
  std::map<Prefix4, int32_t> ref;
  // The longest stored prefix containing a, found by checking every entry.
  auto naive = [&](Ip4 a) -> std::optional<int32_t> {
    std::optional<int32_t> best;
    int bestLen = -1;
    for (auto& [p, v] : ref) {
      if ((a & MaskOf(p.len)) == p.addr && p.len > bestLen) best = v, bestLen = p.len;
    }
    return best;
  };
  // Addresses from a small pool so prefixes overlap often.
  std::vector<Ip4> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(rng());
  // A pool entry with its low 8 or 16 bits randomised, so many prefixes share their upper octets.
  auto randAddr = [&] { return pool[rng() % pool.size()] ^ (rng() & (rng() % 2 ? 0xFF : 0xFFFF)); };
  for (int round = 0; round < 4000; ++round) {
    Prefix4 p = MakePrefix(randAddr(), static_cast<int>(rng() % 33));
    // Ops 0 to 5 insert, 6 to 8 remove exactly, and 9 deletes by range. The expected result of
    // each comes from the map.
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      int32_t v = static_cast<int32_t>(rng() % 1000);
      t.Insert(p, v);
      ref[p] = v;
    } else if (op < 9) {
      EXPECT_EQ(t.Remove(p), ref.erase(p) == 1);
    } else {
      size_t n = 0;
      for (auto it = ref.begin(); it != ref.end();) {
        if (PrefixContains(p, it->first)) {
          it = ref.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      EXPECT_EQ(t.Delete(p), n);
    }
    for (int i = 0; i < 8; ++i) {
      Ip4 a = randAddr();
      // ASSERT stops at the first mismatch, reporting the round and address to reproduce it.
      ASSERT_EQ(t.Lookup(a), naive(a)) << "round " << round << " addr " << Ip4ToString(a);
    }
  }
  EXPECT_EQ(t.Size(), ref.size());
  t.Clear();
  // After Clear, even a default route is gone, so nothing matches.
  EXPECT_FALSE(t.Lookup(pool[0]));
}

}  // namespace
}  // namespace dplane
