#include "dplane/crypto_lanes.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dplane/constants.h"
#include "dplane/pipeline.h"
#include "dplane/queue.h"
#include "util/log.h"

namespace dplane {

namespace {

// How long an idle helper stays awake for the next batch, and how long an owner waits awake
// for the last slots of its batch, before they sleep. Batches follow each other within
// microseconds under load; a sleep costs a system call on both sides.
constexpr auto kHelperAwake = std::chrono::microseconds(10);
constexpr auto kOwnerAwake = std::chrono::microseconds(30);

// One batch being worked on. It lives on its owner's stack: the owner takes it out of the
// open list before it waits, and returns only when no helper holds it any more (refs).
struct Job {
  LaneFn fn = nullptr;
  void* ctx = nullptr;
  size_t n = 0;
  size_t helpersWanted = 0;        // guarded by Lanes::mu
  size_t helpersJoined = 0;        // guarded by Lanes::mu
  std::atomic<size_t> next{0};     // the next slot to claim
  std::atomic<size_t> done{0};     // slots finished
  std::atomic<int> refs{0};        // helpers inside
  WaitPoint finished;              // the owner sleeps here for the last slots
};

struct Lanes {
  std::mutex mu;           // open jobs
  std::vector<Job*> open;  // one per owner at most
  // Moves on with every batch posted (and at the stop); idle helpers sleep on it. A poster
  // wakes as many sleepers as its batch wants helpers, not all of them.
  std::atomic<uint32_t> posted{0};
  std::atomic<int> sleeping{0};
  std::atomic<int> helpers{0};
  std::atomic<bool> stop{false};
};

Lanes& L() {
  static Lanes* l = new Lanes();  // outlives the helpers and every owner
  return *l;
}

void WakeSleepers(int n) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&L().posted), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Claims slots of j until none is left; the last touch of j is the release of refs.
void Work(Job& j, int lane) {
  size_t k = 0;
  for (size_t i = j.next.fetch_add(1, std::memory_order_relaxed); i < j.n;
       i = j.next.fetch_add(1, std::memory_order_relaxed)) {
    j.fn(j.ctx, i, lane);
    ++k;
  }
  if (k && j.done.fetch_add(k, std::memory_order_acq_rel) + k == j.n) j.finished.Wake();
}

Job* Claim() {
  Lanes& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  for (Job* j : l.open) {
    if (j->helpersJoined < j->helpersWanted && j->next.load(std::memory_order_relaxed) < j->n) {
      ++j->helpersJoined;
      j->refs.fetch_add(1, std::memory_order_relaxed);
      return j;
    }
  }
  return nullptr;
}

void Helper(int lane) {
  Lanes& l = L();
  while (!l.stop.load(std::memory_order_acquire)) {
    const uint32_t seen = l.posted.load(std::memory_order_seq_cst);
    if (Job* j = Claim()) {
      Work(*j, lane);
      j->refs.fetch_sub(1, std::memory_order_release);
      continue;
    }
    auto moved = [&] {
      return l.stop.load(std::memory_order_seq_cst) || l.posted.load(std::memory_order_seq_cst) != seen;
    };
    // A pure spin: yielding here would hand the core to whoever else waits for it.
    if (SpinWait(moved, kHelperAwake, kHelperAwake)) continue;
    // Announced before the last look: a poster that moves `posted` after it sees the sleeper
    // and wakes it; one that moved it before is seen here.
    l.sleeping.fetch_add(1, std::memory_order_seq_cst);
    if (!moved()) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&l.posted), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    l.sleeping.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace

int DefaultCryptoHelpers() {
  // The cores this process may run on (a CPU mask set by the operator counts), not the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp((cores - 1) / 2, 0, std::min(3, kCryptoLanes - 1));
}

int CryptoHelpers() { return L().helpers.load(std::memory_order_acquire); }

void StartCryptoLanes(int helpers) {
  Lanes& l = L();
  helpers = std::clamp(helpers, 0, kCryptoLanes - 1);
  if (helpers == 0 || l.helpers.load(std::memory_order_acquire) != 0) return;
  l.stop.store(false, std::memory_order_release);
  for (int i = 1; i <= helpers; ++i) {
    std::thread t([i] {
      NameThisThread("cryptoLane" + std::to_string(i));
      try {
        Helper(i);
      } catch (const std::exception& e) {
        LOG_ERRORF("%s() - Recovered from Panic %v", "cryptoLane", e.what());
        LOG_INFO("Execution resumed.");
      }
    });
    // The first helper's wake stops them all; the pipeline joins each.
    std::function<void()> wake;
    if (i == 1) {
      wake = [] {
        Lanes& s = L();
        s.helpers.store(0, std::memory_order_release);
        s.stop.store(true, std::memory_order_release);
        s.posted.fetch_add(1, std::memory_order_seq_cst);
        WakeSleepers(INT_MAX);
      };
    }
    AddArcThread(std::move(t), std::move(wake));
  }
  l.helpers.store(helpers, std::memory_order_release);
}

namespace {

size_t FreeHelpers(size_t wanted, size_t n) {
  return std::min({wanted, n, static_cast<size_t>(std::max(0, L().helpers.load(std::memory_order_acquire)))});
}

// Opens j (n slots, up to `helpers` helpers) to the helpers and wakes as many sleepers.
void Post(Job& j, size_t n, size_t helpers, LaneFn fn, void* ctx) {
  Lanes& l = L();
  j.fn = fn;
  j.ctx = ctx;
  j.n = n;
  j.helpersWanted = helpers;
  j.helpersJoined = 0;
  j.next.store(0, std::memory_order_relaxed);
  j.done.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.open.push_back(&j);
  }
  l.posted.fetch_add(1, std::memory_order_seq_cst);
  if (l.sleeping.load(std::memory_order_seq_cst) > 0) WakeSleepers(static_cast<int>(helpers));
}

// The owner's part of a posted job: the slots left, then the wait for those the helpers hold.
void Complete(Job& j) {
  Lanes& l = L();
  const size_t n = j.n;
  size_t k = 0;
  for (size_t i = j.next.fetch_add(1, std::memory_order_relaxed); i < n;
       i = j.next.fetch_add(1, std::memory_order_relaxed)) {
    j.fn(j.ctx, i, 0);
    ++k;
  }
  {
    // No helper joins from here on; those inside finish the slots they claimed.
    std::lock_guard<std::mutex> g(l.mu);
    l.open.erase(std::find(l.open.begin(), l.open.end(), &j));
  }
  if (k) j.done.fetch_add(k, std::memory_order_acq_rel);
  auto finished = [&] { return j.done.load(std::memory_order_acquire) == n; };
  if (!SpinWait(finished, std::chrono::microseconds(3), kOwnerAwake)) {
    for (;;) {
      const uint32_t w = j.finished.Prepare();
      if (finished()) break;
      j.finished.Sleep(w);
    }
  }
  // A helper may still be between its last slot and letting go of the job.
  while (j.refs.load(std::memory_order_acquire) != 0) sched_yield();
}

}  // namespace

void RunOnLanes(size_t n, size_t lanes, LaneFn fn, void* ctx) {
  if (n == 0) return;
  // The owner is one of the lanes.
  const size_t helpers = FreeHelpers(lanes > 0 ? lanes - 1 : 0, n - 1);
  if (helpers == 0) {
    for (size_t i = 0; i < n; ++i) fn(ctx, i, 0);
    return;
  }
  Job j;
  Post(j, n, helpers, fn, ctx);
  Complete(j);
}

struct LaneBatch::Job : dplane::Job {};

LaneBatch::LaneBatch() : job_(std::make_unique<Job>()) {}
LaneBatch::~LaneBatch() { Finish(); }

void LaneBatch::Start(size_t n, size_t lanes, LaneFn fn, void* ctx) {
  Finish();
  if (n == 0) return;
  // The owner is busy elsewhere until Finish, so every lane the batch is worth may be a helper;
  // a batch worth one lane is not handed over at all (a helper's wake-up would only delay it).
  const size_t helpers = lanes > 1 ? FreeHelpers(lanes, n) : 0;
  running_ = true;
  posted_ = helpers > 0;
  if (posted_) {
    Post(*job_, n, helpers, fn, ctx);
  } else {
    job_->fn = fn;
    job_->ctx = ctx;
    job_->n = n;
  }
}

void LaneBatch::Finish() {
  if (!running_) return;
  running_ = false;
  if (posted_) {
    Complete(*job_);
    return;
  }
  for (size_t i = 0; i < job_->n; ++i) job_->fn(job_->ctx, i, 0);
}

}  // namespace dplane
