// The IPv4 prefix tree behind the overlay routes, the policy groups and their views:
// insert or replace a prefix's value, longest-prefix lookup, deletion of a prefix together
// with every prefix inside it, and enumeration in address order (shorter prefix first).
//
// PrefixTree keeps the authoritative prefixes in an ordered map (enumeration, exact matches,
// range deletion) and, for the packet path, a multibit trie of stride 8: a lookup is at
// most four node visits. Each trie slot holds the longest prefix of its level covering it.
// PrefixTree itself is not synchronised; SharedPrefixTree adds one writer / many readers.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dplane/packet.h"

namespace dplane {

// An IPv4 prefix in canonical form: host bits of addr are clear.
struct Prefix4 {
  Ip4 addr = 0;
  uint8_t len = 0;
  auto operator<=>(const Prefix4&) const = default;
};

inline Ip4 MaskOf(int len) { return len <= 0 ? 0 : (len >= 32 ? ~Ip4(0) : ~Ip4(0) << (32 - len)); }
inline Prefix4 MakePrefix(Ip4 addr, int len) { return {addr & MaskOf(len), static_cast<uint8_t>(len)}; }
// True when inner lies inside outer (or equals it).
inline bool PrefixContains(Prefix4 outer, Prefix4 inner) {
  return inner.len >= outer.len && (inner.addr & MaskOf(outer.len)) == outer.addr;
}

// Parses "a.b.c.d/n" (n 0 to 32); the host bits are cleared. Nothing for anything else.
std::optional<Prefix4> ParsePrefix4(std::string_view text);
// "a.b.c.d/n".
std::string PrefixToString(Prefix4 p);
// The mask in dotted form ("255.255.0.0").
std::string MaskToString(int len);

class PrefixTree {
 public:
  PrefixTree();
  ~PrefixTree();
  PrefixTree(const PrefixTree&) = delete;
  PrefixTree& operator=(const PrefixTree&) = delete;

  // Inserts p or replaces its value.
  void Insert(Prefix4 p, int32_t value);
  // The value stored for exactly p.
  std::optional<int32_t> Get(Prefix4 p) const;
  // Longest-prefix match of one address (the packet path).
  std::optional<int32_t> Lookup(Ip4 addr) const;
  // The most specific stored prefix equal to or containing p, with its value.
  std::optional<std::pair<Prefix4, int32_t>> LookupNetwork(Prefix4 p) const;
  // Removes p and every stored prefix inside it; returns how many were removed.
  size_t Delete(Prefix4 p);
  // Removes exactly p; false when it was not stored.
  bool Remove(Prefix4 p);
  // Every entry, ordered by address and, for one address, shorter prefix first.
  std::vector<std::pair<Prefix4, int32_t>> Entries() const;
  // The stored prefixes inside p (p included), in the same order.
  std::vector<std::pair<Prefix4, int32_t>> EntriesWithin(Prefix4 p) const;
  size_t Size() const { return map_.size(); }
  // Trie nodes held in memory, the root included (tests, benchmarks).
  size_t NodeCount() const;
  void Clear();

 private:
  struct Node;
  void RemoveOne(Prefix4 p);
  Node* NodeAt(uint32_t i) const { return nodes_[i].get(); }
  uint32_t NewNode(uint32_t parent, uint8_t slot);

  std::map<Prefix4, int32_t> map_;
  std::vector<std::unique_ptr<Node>> nodes_;  // [0] is the root
  std::vector<uint32_t> freeNodes_;
  bool hasDefault_ = false;
  int32_t defaultValue_ = 0;
};

// A PrefixTree for one writer at a time and concurrent readers (the stage threads).
class SharedPrefixTree {
 public:
  void Insert(Prefix4 p, int32_t v) {
    std::unique_lock l(mu_);
    t_.Insert(p, v);
  }
  std::optional<int32_t> Get(Prefix4 p) const {
    std::shared_lock l(mu_);
    return t_.Get(p);
  }
  std::optional<int32_t> Lookup(Ip4 a) const {
    std::shared_lock l(mu_);
    return t_.Lookup(a);
  }
  std::optional<std::pair<Prefix4, int32_t>> LookupNetwork(Prefix4 p) const {
    std::shared_lock l(mu_);
    return t_.LookupNetwork(p);
  }
  size_t Delete(Prefix4 p) {
    std::unique_lock l(mu_);
    return t_.Delete(p);
  }
  bool Remove(Prefix4 p) {
    std::unique_lock l(mu_);
    return t_.Remove(p);
  }
  std::vector<std::pair<Prefix4, int32_t>> Entries() const {
    std::shared_lock l(mu_);
    return t_.Entries();
  }
  size_t Size() const {
    std::shared_lock l(mu_);
    return t_.Size();
  }
  void Clear() {
    std::unique_lock l(mu_);
    t_.Clear();
  }

 private:
  mutable std::shared_mutex mu_;
  PrefixTree t_;
};

}  // namespace dplane
