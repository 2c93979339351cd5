// Crypto lanes: helper threads that seal or open the frames of one batch together with the
// thread that owns the batch (the "tunnelInput" thread for what it sends, a tunnel reader for
// what it receives).
//
// The owner does everything that gives frames their order before it calls RunOnLanes: it takes the
// packets in order, numbers them (sequence number, IV) and keeps each in its own slot of the
// batch. RunOnLanes then seals or opens the slots, each on whichever lane claims it, and returns
// only when every slot is done; the owner then sends or delivers the slots in their order.
// So a tunnel's sequence numbers and the order of its frames on the wire or into the TUN are
// exactly what one thread would have made; only the time spent in the cipher is shared.
//
// Threads: the helpers (kCryptoLanes - 1 at most, fewer on small machines) are started by
// StartCryptoLanes and handed to the pipeline (AddArcThread), which stops and joins them in
// StopPacketArcs. Without helpers, or for a batch too small to share, RunOnLanes does all the work on
// the calling thread. Several owners may run batches at once; a helper works on one at a time.
#pragma once

#include <cstddef>
#include <memory>

namespace dplane {

// Work on one slot of a batch: item is the slot, lane the calling thread's lane (0 for the
// owner, 1.. for the helpers), to be passed to the key's contexts (keys.h).
using LaneFn = void (*)(void* ctx, size_t item, int lane);

// Starts up to `helpers` helper threads (capped to kCryptoLanes - 1); 0 leaves the work on
// the owners. Replaces helpers started before. Part of InitPacketArcs.
void StartCryptoLanes(int helpers);
// Helpers the cores this process may use are worth: one for every two cores beyond the first,
// at most 3 (and kCryptoLanes - 1). The stages and the tunnel readers are threads of their own
// that need those cores too: with more helpers they wait for a core while helpers spin.
int DefaultCryptoHelpers();
// Helpers running now.
int CryptoHelpers();

// Runs fn(ctx, i, lane) once for every i in [0, n) and returns when all have returned. `lanes`
// is how many threads the batch is worth (the owner included); the owner always takes part,
// so the batch completes even when no helper is free.
void RunOnLanes(size_t n, size_t lanes, LaneFn fn, void* ctx);

// Runs f(i, lane) for every i in [0, n) as above.
template <typename F>
void ForEachOnLanes(size_t n, size_t lanes, F& f) {
  RunOnLanes(
      n, lanes, [](void* c, size_t i, int lane) { (*static_cast<F*>(c))(i, lane); }, &f);
}

// A batch its owner hands to the helpers and completes later, doing other work in between: a
// tunnel reader receives the next datagrams while the helpers open the last ones. Finish
// works the slots no helper has taken yet and returns when all are done; until then the
// slots and ctx belong to the lanes. Without a free helper everything is done in Finish. One
// batch at a time per object; the object is reused from batch to batch.
class LaneBatch {
 public:
  LaneBatch();
  ~LaneBatch();  // finishes a batch still running
  LaneBatch(const LaneBatch&) = delete;
  LaneBatch& operator=(const LaneBatch&) = delete;

  // Offers fn(ctx, i, lane) for i in [0, n) to up to `lanes` helpers; a batch worth one lane
  // (lanes <= 1) is left whole to Finish.
  void Start(size_t n, size_t lanes, LaneFn fn, void* ctx);
  // Returns at once when no batch was started.
  void Finish();
  // True while helpers were asked to take part: otherwise Finish does all the work and the
  // owner gains nothing by doing something else first.
  bool Shared() const { return running_ && posted_; }

 private:
  struct Job;
  std::unique_ptr<Job> job_;
  bool running_ = false;
  bool posted_ = false;  // false: no helper was asked, Finish does it all
};

// Starts f(i, lane) for every i in [0, n) on b; f must live until b.Finish().
template <typename F>
void ForEachOnLanesStart(LaneBatch& b, size_t n, size_t lanes, F& f) {
  b.Start(
      n, lanes, [](void* c, size_t i, int lane) { (*static_cast<F*>(c))(i, lane); }, &f);
}

// How many lanes a batch of n frames of `bytes` bytes in all is worth: the fixed cost of a
// frame counts as kLaneFrameCost bytes, and a lane gets at least kLaneMinBytes.
inline constexpr size_t kLaneFrameCost = 512;
inline constexpr size_t kLaneMinBytes = 32 * 1024;
inline size_t LanesFor(size_t n, size_t bytes) { return (bytes + n * kLaneFrameCost) / kLaneMinBytes + 1; }

}  // namespace dplane
