// In-process fake tunnel sockets for unit tests: Dial hands out handles, Send records each
// datagram per handle, Recv blocks on a per-handle inbox that the test fills, Shutdown wakes
// a blocked Recv for good. Install() binds the fake; the destructor restores the real calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dplane/keys.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel_socket.h"
#include "dplane/tunnel_stages.h"
#include "util/testutil.h"

namespace dplane::testing {

// The tests' key material: an AES-128 key and an HMAC-SHA1 key, in hex.
inline const std::string kTestEncrKey = "000102030405060708090a0b0c0d0e0f";
inline const std::string kTestAuthKey = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

// An AES-CBC-128 / HMAC-SHA1-96 key of tunnel idx, as the configuration programs one; its id is
// version * 10.
inline KeyParams TestKey(int32_t idx, bool ingress, int32_t version, std::string encr = kTestEncrKey,
                         std::string auth = kTestAuthKey) {
  KeyParams k;
  k.TunnelIdx = idx;
  k.IsIngress = ingress;
  k.KeyVersion = version;
  k.EncrKey = std::move(encr);
  k.AuthKey = std::move(auth);
  k.EncrAlgo = IPSEC_CRYPTO_ALG_AES_CBC_128;
  k.AuthAlgo = IPSEC_INTEG_ALG_SHA1_96;
  k.KeyId = version * 10;
  return k;
}

// Registers the two tunnel-side stages only, each on its own thread. Without threads their
// queues keep what is handed over for the test to take.
inline void StartTunnelStages(StartBarrier& wg, bool withThreads = true) {
  wg.Reset(withThreads ? 2 : 0);
  registerNode(kCovxlanEncapInput);
  setupArc(kCovxlanEncapInput, withThreads ? covxlanEncapInput : nullptr, wg);
  registerNode(kTunnelInput);
  setupArc(kTunnelInput, withThreads ? tunnelInput : nullptr, wg);
  dplaneArcsSetup = 1;
}

class FakeSockets {
 public:
  using Bytes = std::vector<uint8_t>;

  ~FakeSockets() { SetTunnelSocketOps({}); }

  void Install() {
    TunnelSocketOps o;
    o.Dial = [this](const std::string& ip, uint16_t port, uint16_t local, std::string* err) {
      std::lock_guard<std::mutex> l(mu_);
      ++dials_;
      if (failDial_) {
        *err = "connect: network is unreachable";
        return -1;
      }
      int h = next_++;
      socks_[h].remote = ip + ":" + std::to_string(port);
      cv_.notify_all();
      return h;
    };
    o.Send = [this](int h, const uint8_t* p, size_t n, std::string* err) -> long {
      std::lock_guard<std::mutex> l(mu_);
      auto& s = socks_[h];
      if (s.shut) {
        *err = "write: broken pipe";
        return -1;
      }
      s.sent.emplace_back(p, p + n);
      cv_.notify_all();
      return static_cast<long>(n);
    };
    o.Recv = [this](int h, uint8_t* p, size_t n, std::string* err) -> long {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return socks_[h].shut || !socks_[h].inbox.empty(); });
      auto& s = socks_[h];
      if (s.shut) return 0;
      Bytes b = std::move(s.inbox.front());
      s.inbox.pop_front();
      size_t k = std::min(n, b.size());
      std::copy(b.begin(), b.begin() + k, p);
      return static_cast<long>(k);
    };
    // Blocks for the first datagram, then takes those already waiting, as recvmmsg does.
    o.RecvMany = [this](int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string* err) -> long {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return socks_[h].shut || !socks_[h].inbox.empty(); });
      return TakeWaiting(socks_[h], ps, cap, ns, count);
    };
    o.TryRecvMany = [this](int h, uint8_t* const* ps, size_t cap, size_t* ns, size_t count, std::string*) -> long {
      std::lock_guard<std::mutex> l(mu_);
      return TakeWaiting(socks_[h], ps, cap, ns, count);
    };
    o.Shutdown = [this](int h) {
      std::lock_guard<std::mutex> l(mu_);
      socks_[h].shut = true;
      cv_.notify_all();
    };
    o.Close = [this](int h) {
      std::lock_guard<std::mutex> l(mu_);
      socks_[h].closed = true;
    };
    SetTunnelSocketOps(o);
  }

  void FailDial(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    failDial_ = f;
  }
  int Dials() {
    std::lock_guard<std::mutex> l(mu_);
    return dials_;
  }
  // The handle connected to remote ("10.0.0.1:6080"), waiting for the dial (-1 if none came).
  int HandleFor(const std::string& remote) {
    std::unique_lock<std::mutex> l(mu_);
    int found = -1;
    cv_.wait_for(l, util::testing::kWaitLimit, [&] {
      for (auto& [h, s] : socks_) {
        if (s.remote == remote && !s.shut) found = h;
      }
      return found >= 0;
    });
    return found;
  }
  void Deliver(int h, Bytes b) {
    std::lock_guard<std::mutex> l(mu_);
    socks_[h].inbox.push_back(std::move(b));
    cv_.notify_all();
  }
  // Queues several datagrams at once, so that one receive call can take them together.
  void DeliverMany(int h, std::vector<Bytes> bs) {
    std::lock_guard<std::mutex> l(mu_);
    for (Bytes& b : bs) socks_[h].inbox.push_back(std::move(b));
    cv_.notify_all();
  }
  // Waits until handle h has sent at least n datagrams; returns them all.
  std::vector<Bytes> WaitSent(int h, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, util::testing::kWaitLimit, [&] { return socks_[h].sent.size() >= n; });
    return socks_[h].sent;
  }
  std::vector<Bytes> Sent(int h) {
    std::lock_guard<std::mutex> l(mu_);
    return socks_[h].sent;
  }
  bool Shut(int h) {
    std::lock_guard<std::mutex> l(mu_);
    return socks_[h].shut;
  }
  bool Closed(int h) {
    std::lock_guard<std::mutex> l(mu_);
    return socks_[h].closed;
  }
  // Handles dialled and not yet closed.
  int Open() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (auto& [h, s] : socks_) n += s.closed ? 0 : 1;
    return n;
  }

 private:
  struct Sock {
    std::string remote;
    std::deque<Bytes> inbox;
    std::vector<Bytes> sent;
    bool shut = false;
    bool closed = false;
  };
  // What a receive call takes from s (mu_ held): a zero-length datagram once shut, else the
  // datagrams waiting, up to count (none: 0).
  static long TakeWaiting(Sock& s, uint8_t* const* ps, size_t cap, size_t* ns, size_t count) {
    if (s.shut) {
      ns[0] = 0;
      return 1;
    }
    size_t got = 0;
    while (got < count && !s.inbox.empty()) {
      Bytes b = std::move(s.inbox.front());
      s.inbox.pop_front();
      ns[got] = std::min(cap, b.size());
      std::copy(b.begin(), b.begin() + static_cast<long>(ns[got]), ps[got]);
      ++got;
    }
    return static_cast<long>(got);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Sock> socks_;
  int next_ = 100;
  int dials_ = 0;
  bool failDial_ = false;
};

}  // namespace dplane::testing
