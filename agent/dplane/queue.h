// Bounded blocking queue between pipeline stages: a ring of fixed capacity with
// per-slot sequence numbers (many producers, many consumers, no lock on the fast path).
// A full queue blocks its producers and an empty one its consumers; a blocked thread
// spins briefly, yields a little, then sleeps on an atomic until the other side moves. Close() wakes
// everybody: pushes are then refused and pops drain what is left, then return nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace dplane {

template <typename T, size_t N>
class BoundedQueue {
  static_assert(N > 0);

 public:
  BoundedQueue() {
    for (size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    while (TryPop()) {
    }
  }

  static constexpr size_t Capacity() { return N; }

  // Blocks while the queue is full. Returns false (leaving v with the caller) when the
  // queue is closed.
  bool Push(T& v) {
    for (int spin = 0;; ++spin) {
      if (closed_.load(std::memory_order_acquire)) return false;
      if (TryPush(v)) return true;
      if (spin < kSpins) {
        Backoff(spin);
        continue;
      }
      uint32_t ev = popEvents_.load(std::memory_order_seq_cst);
      fullWaiters_.fetch_add(1, std::memory_order_seq_cst);
      if (closed_.load(std::memory_order_seq_cst) || TryPush(v)) {
        fullWaiters_.fetch_sub(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_relaxed)) return false;
        return true;
      }
      popEvents_.wait(ev, std::memory_order_seq_cst);
      fullWaiters_.fetch_sub(1, std::memory_order_seq_cst);
      spin = 0;
    }
  }

  // Blocks while the queue is empty. Returns nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    for (int spin = 0;; ++spin) {
      if (auto v = TryPop()) return v;
      if (closed_.load(std::memory_order_acquire)) return TryPop();
      if (spin < kSpins) {
        Backoff(spin);
        continue;
      }
      uint32_t ev = pushEvents_.load(std::memory_order_seq_cst);
      emptyWaiters_.fetch_add(1, std::memory_order_seq_cst);
      if (auto v = TryPop()) {
        emptyWaiters_.fetch_sub(1, std::memory_order_seq_cst);
        return v;
      }
      if (!closed_.load(std::memory_order_seq_cst)) pushEvents_.wait(ev, std::memory_order_seq_cst);
      emptyWaiters_.fetch_sub(1, std::memory_order_seq_cst);
      spin = 0;
    }
  }

  bool TryPush(T& v) {
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % N];
      uint64_t seq = c.seq.load(std::memory_order_seq_cst);
      if (seq == pos) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value.emplace(std::move(v));
          c.seq.store(pos + 1, std::memory_order_seq_cst);
          WakeConsumers();
          return true;
        }
      } else if (seq < pos) {
        return false;  // full
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> TryPop() {
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % N];
      uint64_t seq = c.seq.load(std::memory_order_seq_cst);
      if (seq == pos + 1) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> v(std::move(*c.value));
          c.value.reset();
          c.seq.store(pos + N, std::memory_order_seq_cst);
          WakeProducers();
          return v;
        }
      } else if (seq < pos + 1) {
        return std::nullopt;  // empty
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
  }

  // Refuses further pushes and wakes every blocked thread.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    pushEvents_.fetch_add(1, std::memory_order_seq_cst);
    pushEvents_.notify_all();
    popEvents_.fetch_add(1, std::memory_order_seq_cst);
    popEvents_.notify_all();
  }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Packets queued right now (approximate while others push and pop).
  size_t Size() const {
    uint64_t e = enq_.load(std::memory_order_acquire), d = deq_.load(std::memory_order_acquire);
    return e > d ? static_cast<size_t>(e - d) : 0;
  }
  // Threads asleep waiting for room (tests use it to see that a producer blocks).
  int BlockedProducers() const { return fullWaiters_.load(std::memory_order_acquire); }

 private:
  // A blocked side first spins (the other side usually moves within a few hundred
  // nanoseconds), then yields its core for a while, and only then sleeps: a sleep costs
  // both sides a system call per packet.
  static constexpr int kPauseSpins = 64;
  static constexpr int kSpins = kPauseSpins + 32;

  static void Backoff(int spin) {
    if (spin < kPauseSpins) {
      Pause();
    } else {
      std::this_thread::yield();
    }
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  void WakeConsumers() {
    if (emptyWaiters_.load(std::memory_order_seq_cst) > 0) {
      pushEvents_.fetch_add(1, std::memory_order_seq_cst);
      pushEvents_.notify_all();
    }
  }
  void WakeProducers() {
    if (fullWaiters_.load(std::memory_order_seq_cst) > 0) {
      popEvents_.fetch_add(1, std::memory_order_seq_cst);
      popEvents_.notify_all();
    }
  }

  struct alignas(64) Cell {
    std::atomic<uint64_t> seq{0};
    std::optional<T> value;
  };
  Cell cells_[N];
  alignas(64) std::atomic<uint64_t> enq_{0};
  alignas(64) std::atomic<uint64_t> deq_{0};
  alignas(64) std::atomic<uint32_t> pushEvents_{0};
  std::atomic<int> emptyWaiters_{0};
  alignas(64) std::atomic<uint32_t> popEvents_{0};
  std::atomic<int> fullWaiters_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace dplane
