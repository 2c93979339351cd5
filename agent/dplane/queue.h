// Bounded blocking queue between pipeline stages: a ring of fixed capacity with
// per-slot sequence numbers (many producers, many consumers, no lock on the fast path).
// A full queue blocks its producers and an empty one its consumers. A blocked consumer
// spins for a few microseconds, yields for a while, then sleeps on a futex until an item
// comes. A blocked producer spins only briefly and then sleeps until the queue is half free:
// a consumer that is slower than its producers would otherwise wake it for every slot it
// frees, and each of those wake-ups costs both sides a system call for one hand-over. The
// other side makes a system call only when a thread is actually asleep, once per sleep.
// Close() wakes everybody: pushes are then refused and pops drain what is left, then
// return nothing.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace dplane {

// Tells the core that this thread is in a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits awake until ready() holds (true) or `awake` has passed (false). The first `pureSpin`
// is a pure spin; after that the thread yields between checks, so that a thread sharing its
// core (perhaps the very one it waits for) gets to run.
template <typename F>
bool SpinWait(F ready, std::chrono::microseconds pureSpin, std::chrono::microseconds awake) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= awake) return false;
    if (waited >= pureSpin) sched_yield();
  }
}

// A sleep/wake point for one side of a queue. The word holds an epoch (upper bits) and a
// "somebody sleeps or is about to" flag (bit 0). A waker that finds the flag clears it,
// moves the epoch on and wakes everybody; without the flag it does nothing.
class WaitPoint {
 public:
  // Announces a sleeper. The caller checks its condition again afterwards and then calls
  // Sleep with the returned value, which returns at once if any waker ran in between.
  uint32_t Prepare() { return word_.fetch_or(1, std::memory_order_seq_cst) | 1; }
  void Sleep(uint32_t v) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
  }
  void Wake() {
    uint32_t v = word_.load(std::memory_order_seq_cst);
    if (v & 1) WakeFrom(v);
  }
  // Wakes as Wake does, but only when ready() holds; ready is not evaluated without a sleeper.
  template <typename F>
  void WakeIf(F ready) {
    uint32_t v = word_.load(std::memory_order_seq_cst);
    if ((v & 1) && ready()) WakeFrom(v);
  }
  // Wakes everybody whether or not the flag is set (closing).
  void WakeAll() {
    word_.fetch_add(2, std::memory_order_seq_cst);
    word_.fetch_and(~1u, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  void WakeFrom(uint32_t v) {
    while (v & 1) {
      if (word_.compare_exchange_weak(v, (v + 2) & ~1u, std::memory_order_seq_cst)) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        return;
      }
    }
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> word_{0};
};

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
    if (closed_.load(std::memory_order_acquire)) return false;
    if (TryPush(v)) return true;
    for (;;) {
      if (SpinWait([&] { return closed_.load(std::memory_order_acquire) || HasRoom(); }, kProducerSpinTime,
                   kProducerSpinTime)) {
        if (closed_.load(std::memory_order_acquire)) return false;
        if (TryPush(v)) return true;
        continue;
      }
      uint32_t w = notFull_.Prepare();
      if (closed_.load(std::memory_order_seq_cst)) return false;
      if (TryPush(v)) return true;
      fullWaiters_.fetch_add(1, std::memory_order_relaxed);
      notFull_.Sleep(w);
      fullWaiters_.fetch_sub(1, std::memory_order_relaxed);
      if (closed_.load(std::memory_order_acquire)) return false;
      if (TryPush(v)) return true;
    }
  }

  // Blocks while the queue is empty. Returns nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    if (auto v = TryPop()) return v;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return TryPop();
      if (Spin([&] { return closed_.load(std::memory_order_acquire) || HasItem(); })) {
        if (auto v = TryPop()) return v;
        continue;
      }
      uint32_t w = notEmpty_.Prepare();
      if (auto v = TryPop()) return v;
      if (closed_.load(std::memory_order_seq_cst)) return TryPop();
      notEmpty_.Sleep(w);
      if (auto v = TryPop()) return v;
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
          notEmpty_.Wake();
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
          // A producer that went to sleep on a full queue waits for half of it. A pop that
          // frees a slot the producer did not see finds its flag (both sides are seq_cst),
          // and the pops go on until the queue is empty, so one of them wakes it.
          notFull_.WakeIf([this] { return Size() <= N - kWakeProducerRoom; });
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
    notEmpty_.WakeAll();
    notFull_.WakeAll();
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
  // How long a blocked side waits awake before it sleeps. Under load the other side moves
  // within microseconds, and a sleep costs both sides a system call and a wake-up that takes
  // tens of microseconds on a virtual machine. The first microseconds are a pure spin; after
  // that the thread yields between checks, so that a thread sharing its core (perhaps the
  // very one it waits for) gets to run. Not longer: when the pipeline's threads outnumber
  // the cores, a waiting stage that stays awake (each yield a system call) takes the time
  // that the stages with work need; 10 us carried more small packets than 30 or 200 us.
  static constexpr auto kPureSpinTime = std::chrono::microseconds(5);
  static constexpr auto kAwakeTime = std::chrono::microseconds(10);
  // A producer facing a full queue spins this long, then sleeps until this much room is free.
  static constexpr auto kProducerSpinTime = std::chrono::microseconds(5);
  static constexpr size_t kWakeProducerRoom = (N + 1) / 2;

  bool HasItem() const {
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    return cells_[pos % N].seq.load(std::memory_order_acquire) >= pos + 1;
  }
  bool HasRoom() const {
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    return cells_[pos % N].seq.load(std::memory_order_acquire) >= pos;
  }

  template <typename F>
  static bool Spin(F ready) {
    return SpinWait(ready, kPureSpinTime, kAwakeTime);
  }

  struct alignas(64) Cell {
    std::atomic<uint64_t> seq{0};
    std::optional<T> value;
  };
  Cell cells_[N];
  alignas(64) std::atomic<uint64_t> enq_{0};
  alignas(64) std::atomic<uint64_t> deq_{0};
  alignas(64) WaitPoint notEmpty_;
  alignas(64) WaitPoint notFull_;
  std::atomic<int> fullWaiters_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace dplane
