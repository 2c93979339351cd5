#include "dplane/overlay_tree.h"

#include <array>

namespace dplane {

std::optional<Prefix4> ParsePrefix4(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Ip4 a = 0;
  if (!ParseIp4(text.substr(0, slash), &a)) return std::nullopt;
  std::string_view n = text.substr(slash + 1);
  if (n.empty() || n.size() > 2) return std::nullopt;
  int len = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  if (len > 32 || (n.size() == 2 && n[0] == '0')) return std::nullopt;
  return MakePrefix(a, len);
}

std::string PrefixToString(Prefix4 p) { return Ip4ToString(p.addr) + "/" + std::to_string(p.len); }

std::string MaskToString(int len) { return Ip4ToString(MaskOf(len)); }

// One trie level: 256 slots for one octet. A prefix of length 8k+1 .. 8k+8 lives in a node
// at depth k and covers 2^(8(k+1)-len) adjacent slots there.
struct PrefixTree::Node {
  std::array<int32_t, 256> val{};
  std::array<uint8_t, 256> len{};     // length of the prefix owning the slot; 0 = none
  std::array<uint32_t, 256> child{};  // 0 = none (the root is never a child)
  uint32_t refs = 0;                  // prefixes stored at this node + children
  uint32_t parent = 0;
  uint8_t parentSlot = 0;
};

namespace {
inline int DepthOf(int len) { return (len - 1) / 8; }
inline unsigned OctetAt(Ip4 a, int depth) { return (a >> (24 - 8 * depth)) & 0xFF; }
}  // namespace

PrefixTree::PrefixTree() { nodes_.push_back(std::make_unique<Node>()); }
PrefixTree::~PrefixTree() = default;

uint32_t PrefixTree::NewNode(uint32_t parent, uint8_t slot) {
  uint32_t i;
  if (!freeNodes_.empty()) {
    i = freeNodes_.back();
    freeNodes_.pop_back();
    nodes_[i] = std::make_unique<Node>();
  } else {
    i = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(std::make_unique<Node>());
  }
  Node* n = NodeAt(i);
  n->parent = parent;
  n->parentSlot = slot;
  Node* p = NodeAt(parent);
  p->child[slot] = i;
  p->refs++;
  return i;
}

void PrefixTree::Insert(Prefix4 p, int32_t value) {
  p = MakePrefix(p.addr, p.len);
  bool fresh = map_.insert_or_assign(p, value).second;
  if (p.len == 0) {
    hasDefault_ = true;
    defaultValue_ = value;
    return;
  }
  int depth = DepthOf(p.len);
  uint32_t ni = 0;
  for (int k = 0; k < depth; ++k) {
    unsigned o = OctetAt(p.addr, k);
    uint32_t c = NodeAt(ni)->child[o];
    ni = c ? c : NewNode(ni, static_cast<uint8_t>(o));
  }
  Node* n = NodeAt(ni);
  if (fresh) n->refs++;
  unsigned first = OctetAt(p.addr, depth);
  unsigned count = 1u << (8 * (depth + 1) - p.len);
  for (unsigned s = first; s < first + count; ++s) {
    if (n->len[s] <= p.len) {
      n->len[s] = p.len;
      n->val[s] = value;
    }
  }
}

std::optional<int32_t> PrefixTree::Get(Prefix4 p) const {
  auto it = map_.find(MakePrefix(p.addr, p.len));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<int32_t> PrefixTree::Lookup(Ip4 a) const {
  std::optional<int32_t> best;
  if (hasDefault_) best = defaultValue_;
  const Node* n = NodeAt(0);
  for (int k = 0; k < 4; ++k) {
    unsigned o = OctetAt(a, k);
    if (n->len[o]) best = n->val[o];
    uint32_t c = n->child[o];
    if (!c) break;
    n = NodeAt(c);
  }
  return best;
}

std::optional<std::pair<Prefix4, int32_t>> PrefixTree::LookupNetwork(Prefix4 p) const {
  for (int l = p.len; l >= 0; --l) {
    Prefix4 q = MakePrefix(p.addr, l);
    auto it = map_.find(q);
    if (it != map_.end()) return std::make_pair(q, it->second);
  }
  return std::nullopt;
}

void PrefixTree::RemoveOne(Prefix4 p) {
  if (map_.erase(p) == 0) return;
  if (p.len == 0) {
    hasDefault_ = false;
    defaultValue_ = 0;
    return;
  }
  int depth = DepthOf(p.len);
  uint32_t ni = 0;
  for (int k = 0; k < depth; ++k) {
    ni = NodeAt(ni)->child[OctetAt(p.addr, k)];
    if (!ni) return;  // cannot happen: every stored prefix has its node
  }
  Node* n = NodeAt(ni);
  unsigned first = OctetAt(p.addr, depth);
  unsigned count = 1u << (8 * (depth + 1) - p.len);
  int levelMin = 8 * depth + 1;
  for (unsigned s = first; s < first + count; ++s) {
    if (n->len[s] != p.len) continue;  // a longer prefix of this level owns it
    n->len[s] = 0;
    n->val[s] = 0;
    // The next longest prefix of this level covering the slot takes it over.
    Ip4 slotAddr = (p.addr & MaskOf(8 * depth)) | (Ip4(s) << (24 - 8 * depth));
    for (int l = p.len - 1; l >= levelMin; --l) {
      auto it = map_.find(MakePrefix(slotAddr, l));
      if (it != map_.end()) {
        n->len[s] = static_cast<uint8_t>(l);
        n->val[s] = it->second;
        break;
      }
    }
  }
  n->refs--;
  // Free nodes left with nothing, bottom up. Their memory goes too (2 KB each): a withdrawn
  // configuration of many routes must not leave thousands of empty nodes behind.
  while (ni != 0 && NodeAt(ni)->refs == 0) {
    Node* dead = NodeAt(ni);
    uint32_t parent = dead->parent;
    NodeAt(parent)->child[dead->parentSlot] = 0;
    NodeAt(parent)->refs--;
    nodes_[ni].reset();
    freeNodes_.push_back(ni);
    ni = parent;
  }
  // Once only the root is left, the tables of nodes shrink too.
  if (NodeAt(0)->refs == 0 && nodes_.size() > 1) {
    nodes_.resize(1);
    nodes_.shrink_to_fit();
    freeNodes_.clear();
    freeNodes_.shrink_to_fit();
  }
}

std::vector<std::pair<Prefix4, int32_t>> PrefixTree::EntriesWithin(Prefix4 p) const {
  p = MakePrefix(p.addr, p.len);
  std::vector<std::pair<Prefix4, int32_t>> out;
  Ip4 last = p.addr | ~MaskOf(p.len);
  // Canonical prefixes inside p start at p.addr or later; none shorter than p starts after it.
  for (auto it = map_.lower_bound(p); it != map_.end() && it->first.addr <= last; ++it) {
    if (PrefixContains(p, it->first)) out.emplace_back(*it);
  }
  return out;
}

size_t PrefixTree::Delete(Prefix4 p) {
  auto victims = EntriesWithin(p);
  for (auto& [q, v] : victims) RemoveOne(q);
  return victims.size();
}

bool PrefixTree::Remove(Prefix4 p) {
  p = MakePrefix(p.addr, p.len);
  if (map_.count(p) == 0) return false;
  RemoveOne(p);
  return true;
}

std::vector<std::pair<Prefix4, int32_t>> PrefixTree::Entries() const { return {map_.begin(), map_.end()}; }

size_t PrefixTree::NodeCount() const {
  size_t n = 0;
  for (const auto& node : nodes_) n += node != nullptr;
  return n;
}

void PrefixTree::Clear() {
  map_.clear();
  nodes_.clear();
  freeNodes_.clear();
  nodes_.push_back(std::make_unique<Node>());
  hasDefault_ = false;
  defaultValue_ = 0;
}

}  // namespace dplane
