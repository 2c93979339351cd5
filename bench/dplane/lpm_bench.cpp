// Longest-prefix lookups per second in a tree of 10,000 prefixes, bare and through the
// reader lock the overlay stage takes.
#include <benchmark/benchmark.h>

#include <random>

#include "dplane/overlay_tree.h"

namespace {

using namespace dplane;

constexpr int kPrefixes = 10000;

template <typename Tree>
void Fill(Tree& t) {
  // The fixed seed gives the same tree every run. The length is 8 + rng() % 25, so 8..32.
  std::mt19937 rng(7);
  for (int i = 0; i < kPrefixes; ++i) {
    int len = 8 + static_cast<int>(rng() % 25);  // /8 to /32
    t.Insert(MakePrefix(rng(), len), i);
  }
}

std::vector<Ip4> Addresses() {
  std::mt19937 rng(11);
  // 1 << 20 is a power of two, so masking the index with size - 1 wraps it at 1,048,576 entries
  // without a modulo.
  std::vector<Ip4> a(1 << 20);
  for (auto& x : a) x = rng();
  return a;
}

template <typename Tree>
void Lookups(benchmark::State& state) {
  // Built once for each Tree instantiation, on its first call, and reused by every later run of
  // that benchmark; the tree is never freed.
  static Tree* t = [] {
    auto* tree = new Tree();
    Fill(*tree);
    return tree;
  }();
  static const std::vector<Ip4> addrs = Addresses();
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    auto v = t->Lookup(addrs[i++ & (addrs.size() - 1)]);
    hits += v.has_value();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  // The fraction of lookups that found a prefix: hits divided by the number of iterations.
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_LpmLookup(benchmark::State& s) { Lookups<PrefixTree>(s); }
void BM_LpmLookupShared(benchmark::State& s) { Lookups<SharedPrefixTree>(s); }
BENCHMARK(BM_LpmLookup);
BENCHMARK(BM_LpmLookupShared);

void BM_LpmInsertRemove(benchmark::State& state) {
  PrefixTree t;
  Fill(t);
  std::mt19937 rng(3);
  for (auto _ : state) {
    // Each iteration inserts a /24 and removes the same one, so the tree built by Fill is what
    // every lookup and change runs against.
    Prefix4 p = MakePrefix(rng(), 24);
    t.Insert(p, 1);
    t.Remove(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LpmInsertRemove);

}  // namespace
