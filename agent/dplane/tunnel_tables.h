// The tunnel record and the process-wide tunnel tables, keyed by tunnel index.
//
// Sharing: a record is reached through remTeps and held by shared_ptr, so a thread that
// looked it up keeps it alive after a removal. Fields fixed at creation are plain; the
// statistics, sequence number and flags are atomics; the socket is published once under
// a lock; each direction's key is an immutable snapshot swapped under a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dplane/constants.h"
#include "dplane/keys.h"
#include "dplane/packet.h"
#include "dplane/tunnel_socket.h"

namespace dplane {

// The local tunnel endpoint address: the source of keepalive frames; must parse as an address.
inline constexpr const char* CEA_LOCAL_IP = "172.16.50.100";
inline constexpr uint16_t CEA_LOCAL_PORT = 6080;

// Tunnel traffic leaves unencrypted while set (global configuration, registration reply).
extern std::atomic<bool> EncrDisable;

// An IP address in 16-byte form (IPv4 as IPv4-in-IPv6), so that an IPv4 address equals its
// mapped form.
using IpAddr16 = std::array<uint8_t, 16>;
std::optional<IpAddr16> ParseIpAddr(const std::string& text);

// Nanoseconds since the Unix epoch of the system clock; 0 = never.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct remoteTepOper {
  std::atomic<bool> dialSent{false};
  // The connected socket; absent until the dial succeeds (a TLS child copies its parent's).
  std::shared_ptr<UdpConn> Conn() const {
    std::lock_guard<std::mutex> g(mu);
    return remoteConn;
  }
  void SetConn(std::shared_ptr<UdpConn> c) {
    std::lock_guard<std::mutex> g(mu);
    remoteConn = std::move(c);
  }

  mutable std::mutex mu;
  std::shared_ptr<UdpConn> remoteConn;
};

// One direction's key of a tunnel: null until programmed.
class KeySlot {
 public:
  KeyRef Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return key_;
  }
  void Set(KeyRef k) {
    std::lock_guard<std::mutex> g(mu_);
    key_ = std::move(k);
  }

 private:
  mutable std::mutex mu_;
  KeyRef key_;
};

inline constexpr int kIngress = 0;
inline constexpr int kEgress = 1;

struct remoteTep {
  // Fixed at creation.
  int32_t index = 0;
  IpAddr16 ipdst{};
  bool ipdstIsV4 = false;
  Ip4 ipdst4 = 0;
  std::string ipdstStr;
  uint16_t remotePort = 0;
  std::string ipsrcStr;
  uint16_t localPort = 0;
  std::string remotedialstr;
  bool encrypt = false;
  bool isTls = false;
  std::string remoteHostName;
  int32_t parentTunnelID = 0;

  remoteTepOper operState;
  std::atomic<uint32_t> seqnum{0};  // written by "tunnelInput" only
  std::array<KeySlot, 2> keys;      // kIngress, kEgress
  std::atomic<bool> isClosestCASEdge{false};

  std::atomic<uint64_t> kaTx{0}, kaRx{0};
  std::atomic<int64_t> kaTxTime{0}, kaRxTime{0};
  std::atomic<uint64_t> pktTx{0}, pktRx{0}, pktTxBytes{0}, pktRxBytes{0};

  // The tunnel's threads, owned by the tunnel code: the dialer is started by TunnelProgram,
  // the reader by the dialer; TunnelRemove wakes both and joins them.
  std::mutex threadMu;
  std::condition_variable stopCv;
  bool stopping = false;  // guarded by threadMu
  std::thread dialer;
  std::thread reader;  // written by the dialer under threadMu

  KeyRef Key(int dir) const { return keys[dir].Get(); }
  std::shared_ptr<UdpConn> Conn() const { return operState.Conn(); }
};

using TepRef = std::shared_ptr<remoteTep>;

// A concurrent table from tunnel index to value; each operation is atomic on its own and a
// walk works on a snapshot.
template <typename V>
class IndexTable {
 public:
  std::optional<V> Get(int32_t idx) const {
    std::shared_lock g(mu_);
    auto it = m_.find(idx);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool Contains(int32_t idx) const {
    std::shared_lock g(mu_);
    return m_.count(idx) != 0;
  }
  void Set(int32_t idx, V v) {
    std::unique_lock g(mu_);
    m_[idx] = std::move(v);
  }
  // Stores v unless the table holds limit entries and not idx; false when refused.
  bool SetBounded(int32_t idx, V v, size_t limit) {
    std::unique_lock g(mu_);
    if (m_.size() >= limit && m_.count(idx) == 0) return false;
    m_[idx] = std::move(v);
    return true;
  }
  bool Erase(int32_t idx) {
    std::unique_lock g(mu_);
    return m_.erase(idx) != 0;
  }
  // Removes and returns the value of idx in one step.
  std::optional<V> Take(int32_t idx) {
    std::unique_lock g(mu_);
    auto it = m_.find(idx);
    if (it == m_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    m_.erase(it);
    return v;
  }
  void Clear() {
    std::unique_lock g(mu_);
    m_.clear();
  }
  size_t Size() const {
    std::shared_lock g(mu_);
    return m_.size();
  }
  std::vector<std::pair<int32_t, V>> Snapshot() const {
    std::shared_lock g(mu_);
    return {m_.begin(), m_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<int32_t, V> m_;
};

// Keys that arrived before their tunnel, per direction; bounded so a flood of keys for
// tunnels that never come cannot grow without end, and emptied by the data-plane clean-up.
inline constexpr size_t kMaxCachedKeys = 1024;

// The tables live for the whole process (never destroyed, so no exit-time destructor runs
// while a tunnel thread may still look a record up).
extern IndexTable<TepRef>& remTeps;
extern IndexTable<KeyParams>& remIngressKeys;
extern IndexTable<KeyParams>& remEgressKeys;
extern IndexTable<std::string>& TunnelIdxDescriptionMap;

}  // namespace dplane
