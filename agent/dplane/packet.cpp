#include "dplane/packet.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dplane {

std::string Ip4ToString(Ip4 a) {
  std::string s;
  s.reserve(15);
  for (int i = 3; i >= 0; --i) {
    s += std::to_string((a >> (i * 8)) & 0xFF);
    if (i) s += '.';
  }
  return s;
}

bool ParseIp4(std::string_view text, Ip4* out) {
  Ip4 v = 0;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) n = n * 10 + (text[i++] - '0');
    size_t digits = i - start;
    // Leading zeros are refused: some parsers read them as octal.
    if (digits == 0 || n > 255 || (digits > 1 && text[start] == '0')) return false;
    v = (v << 8) | n;
  }
  if (i != text.size()) return false;
  *out = v;
  return true;
}

void PacketView::Decode(const uint8_t* d, size_t len) {
  ip_ = nullptr;
  l4_ = nullptr;
  l4kind_ = 0;
  if (d == nullptr || len < 20 || (d[0] >> 4) != 4) return;
  size_t ihl = static_cast<size_t>(d[0] & 0x0F) * 4;
  size_t total = LoadBe16(d + 2);
  if (ihl < 20 || total < ihl || total > len) return;
  ip_ = d;
  if (FragmentOffset() != 0) return;
  size_t l4len = total - ihl;
  uint8_t proto = d[9];
  if (proto == kProtoTcp) {
    size_t doff = l4len >= 13 ? static_cast<size_t>(d[ihl + 12] >> 4) * 4 : 0;
    if (l4len >= 20 && doff >= 20 && doff <= l4len) {
      l4_ = d + ihl;
      l4kind_ = kProtoTcp;
    }
  } else if (proto == kProtoUdp) {
    if (l4len >= 8) {
      l4_ = d + ihl;
      l4kind_ = kProtoUdp;
    }
  }
}

bool corvanePacket::Assign(const uint8_t* data, size_t len) {
  Reset();
  if (len > kBufferSize - kHeadroom) return false;
  if (len) std::memcpy(buf_.data() + kHeadroom, data, len);
  len_ = static_cast<uint32_t>(len);
  Decode();
  return true;
}

size_t corvanePacket::Segments() const {
  if (gsoSize == 0 || !goPkt.HasTcp()) return 1;
  const size_t hl = goPkt.HeaderLength() + static_cast<size_t>(goPkt.L4()[12] >> 4) * 4;
  const size_t payload = goPkt.TotalLength() > hl ? goPkt.TotalLength() - hl : 0;
  return payload == 0 ? 1 : (payload + gsoSize - 1) / gsoSize;
}

void corvanePacket::Decode() {
  goPkt.Decode(Data(), Len());
  if (goPkt.HasNetwork()) len_ = goPkt.TotalLength();
}

void corvanePacket::Reset() {
  corvaneMeta = packetMeta();
  vxh = nullptr;
  gsoSize = 0;
  ReleaseLarge();
  goPkt.Clear();
  off_ = kHeadroom;
  len_ = 0;
}

// The pool: a free list behind one lock, and in front of it a few records per thread. The
// first records are made in one block and kept; records made on demand are kept too while few
// are idle, and given back to the system when more than kPacketPoolKeepFree would be. A
// PacketPtr can be released on any thread, and the hot path allocates nothing once warm.
//
// Every stage takes and releases a record per packet, and records travel from the thread
// that fills them to another that releases them, so one lock per packet was contended by
// every thread of the pipeline. Each thread keeps up to kCacheMax records of its own and
// moves kCacheBatch at a time between them and the shared list, under one lock.
class PacketPool {
 public:
  static constexpr size_t kCacheMax = 32;
  static constexpr size_t kCacheBatch = 16;

  // A thread's records. Trivially destructible, so that records released while the thread's
  // other thread_local objects are destroyed still find it (then `dead`, they bypass it).
  struct Cache {
    corvanePacket* items[kCacheMax];
    std::atomic<size_t> n;  // written by its thread only; Free() reads it
    bool attached;
    bool dead;
  };

  PacketPool() : first_(std::make_unique<corvanePacket[]>(kPacketPoolInitial)) {
    free_.reserve(kPacketPoolKeepFree);
    for (size_t i = 0; i < kPacketPoolInitial; ++i) free_.push_back(&first_[i]);
    allocated_ = kPacketPoolInitial;
  }

  corvanePacket* Get() {
    Cache* c = ThisCache();
    if (c == nullptr) return GetShared();
    size_t n = c->n.load(std::memory_order_relaxed);
    if (n == 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        while (n < kCacheBatch && !free_.empty()) {
          c->items[n++] = free_.back();
          free_.pop_back();
        }
        if (n == 0) ++allocated_;
      }
      if (n == 0) return new corvanePacket();
    }
    corvanePacket* p = c->items[--n];
    c->n.store(n, std::memory_order_relaxed);
    return p;
  }
  void Put(corvanePacket* p) {
    Cache* c = ThisCache();
    if (c == nullptr) {
      PutShared(p);
      return;
    }
    size_t n = c->n.load(std::memory_order_relaxed);
    if (n == kCacheMax) n = Drain(*c, kCacheMax - kCacheBatch);
    c->items[n++] = p;
    c->n.store(n, std::memory_order_relaxed);
  }
  size_t Allocated() {
    std::lock_guard<std::mutex> l(mu_);
    return allocated_;
  }
  // Idle records: the shared list and every thread's own.
  size_t Free() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = free_.size();
    for (const Cache* c : caches_) n += c->n.load(std::memory_order_relaxed);
    return n;
  }

 private:
  // Gives the cache back when its thread ends.
  struct Owner {
    Cache* c;
    ~Owner();
  };

  Cache* ThisCache();

  corvanePacket* GetShared() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        corvanePacket* p = free_.back();
        free_.pop_back();
        return p;
      }
      ++allocated_;
    }
    return new corvanePacket();
  }
  void PutShared(corvanePacket* p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (free_.size() < kPacketPoolKeepFree || FromFirstBlock(p)) {
        free_.push_back(p);
        return;
      }
      --allocated_;
    }
    delete p;
  }
  // Moves the cache's records beyond `keep` to the shared list and returns `keep`. The
  // records the thread keeps count towards kPacketPoolKeepFree, as if they were shared.
  size_t Drain(Cache& c, size_t keep) {
    corvanePacket* surplus[kCacheMax];
    size_t nSurplus = 0;
    const size_t n = c.n.load(std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> l(mu_);
      for (size_t i = keep; i < n; ++i) {
        corvanePacket* p = c.items[i];
        if (free_.size() + keep < kPacketPoolKeepFree || FromFirstBlock(p)) {
          free_.push_back(p);
        } else {
          surplus[nSurplus++] = p;
          --allocated_;
        }
      }
      c.n.store(keep, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < nSurplus; ++i) delete surplus[i];
    return keep;
  }

  bool FromFirstBlock(const corvanePacket* p) const {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto b = reinterpret_cast<std::uintptr_t>(first_.get());
    return a >= b && a < b + kPacketPoolInitial * sizeof(corvanePacket);
  }

  std::mutex mu_;
  const std::unique_ptr<corvanePacket[]> first_;
  std::vector<corvanePacket*> free_;
  std::vector<Cache*> caches_;  // of the threads that use the pool
  size_t allocated_ = 0;
};

namespace {
PacketPool& Pool() {
  // Never destroyed: records may be released by threads still running at exit.
  static PacketPool* pool = new PacketPool();
  return *pool;
}

constinit thread_local PacketPool::Cache t_cache{};  // no records, not attached
}  // namespace

PacketPool::Cache* PacketPool::ThisCache() {
  Cache* c = &t_cache;
  if (c->attached) return c;
  if (c->dead) return nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    caches_.push_back(c);
  }
  c->attached = true;
  thread_local Owner owner{c};  // its destructor runs when the thread ends
  return c;
}

PacketPool::Owner::~Owner() {
  PacketPool& pool = Pool();
  pool.Drain(*c, 0);
  {
    std::lock_guard<std::mutex> l(pool.mu_);
    std::erase(pool.caches_, c);
  }
  c->attached = false;
  c->dead = true;  // records released later on this thread go to the shared list
}

void PacketReleaser::operator()(corvanePacket* p) const noexcept {
  while (p) {
    corvanePacket* rest = p->next.release();  // a train goes back whole, without recursion
    p->ReleaseLarge();  // a super-packet's 64 KB goes back to the few kept, not to this record
    Pool().Put(p);
    p = rest;
  }
}

PacketPtr NewPacket() {
  corvanePacket* p = Pool().Get();
  p->Reset();
  return PacketPtr(p);
}

namespace {

// Enough for the super-packets in flight between the TUN reader and "tunnelInput" (each
// stage queue holds a few trains); 16 are 1 MB.
constexpr size_t kLargeKeep = 16;

struct LargeBuffers {
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> kept;
};

LargeBuffers& Large() {
  static LargeBuffers* l = new LargeBuffers();  // outlives every thread that releases a record
  return *l;
}

}  // namespace

std::unique_ptr<uint8_t[]> NewLargeBuffer() {
  LargeBuffers& l = Large();
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (!l.kept.empty()) {
      std::unique_ptr<uint8_t[]> b = std::move(l.kept.back());
      l.kept.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<uint8_t[]>(kLargeBufferSize);
}

void RecycleLargeBuffer(std::unique_ptr<uint8_t[]> buf, size_t cap) {
  if (!buf || cap != kLargeBufferSize) return;
  LargeBuffers& l = Large();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.kept.size() < kLargeKeep) l.kept.push_back(std::move(buf));
}

size_t LargeBuffersKept() {
  LargeBuffers& l = Large();
  std::lock_guard<std::mutex> g(l.mu);
  return l.kept.size();
}

size_t PacketPoolAllocated() { return Pool().Allocated(); }
size_t PacketPoolFree() { return Pool().Free(); }

}  // namespace dplane
