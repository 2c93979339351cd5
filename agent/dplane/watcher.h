// A polling file-system watcher: every interval it lists the watched folders (never
// following links, looking at regular files and folders only, so nothing it touches can
// block), compares with the previous listing and delivers what changed. One polling thread
// per watcher; events go to a queue that the owner's event thread drains with Next().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dplane {

enum class WatchOp { Create, Write, Remove, Rename, Chmod, Move };
const char* WatchOpName(WatchOp op);

// What the watcher knew of an entry when it reported it.
struct WatchFileInfo {
  std::string name;  // last path element
  bool isDir = false;
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtimeNs = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string Describe() const;
};

struct WatchEvent {
  WatchOp op = WatchOp::Write;
  std::string path;     // where the entry is now (or was, for a removal)
  std::string oldPath;  // rename and move: where it was
  WatchFileInfo info;
  std::string Describe() const;
};

// One item of the delivery queue.
struct WatchItem {
  enum class Kind { Event, Error, Closed } kind = Kind::Closed;
  WatchEvent event;
  std::string error;
};

class PollWatcher {
 public:
  struct Options {
    std::chrono::milliseconds interval{500};
    size_t maxEventsPerPoll = 1;  // 0: no limit; the rest found in the same poll are dropped
    std::set<WatchOp> ops = {WatchOp::Write, WatchOp::Rename, WatchOp::Move};  // empty: all
    bool ignoreHidden = true;    // names starting with "."
    // Entries listed per poll over all folders, spent on the folders in the order they were
    // added: a folder added later never takes what an earlier one needs.
    size_t maxEntries = 200000;
    size_t maxQueued = 1024;  // items waiting for the event thread
    // Called on the polling thread when a watched path stops fitting in what earlier paths
    // leave of maxEntries (once until it fits again).
    std::function<void(const std::string& path)> onOverBudget;
  };
  explicit PollWatcher(Options opts) : opts_(std::move(opts)) {}
  ~PollWatcher();  // closes and joins
  PollWatcher(const PollWatcher&) = delete;
  PollWatcher& operator=(const PollWatcher&) = delete;

  // Watches a folder (with or without everything below it) or a single file; the path must
  // exist and its entries must fit in what the paths added before it leave of maxEntries.
  // Returns an error text, empty on success. What is there now is the baseline.
  std::string Add(const std::string& path, bool recursive);
  // Stops watching a path given to Add: no change made after it returns is reported (it
  // waits for a poll under way). What the watcher held for the path is freed by the next poll.
  std::string Remove(const std::string& path);
  std::set<std::string> Roots() const;
  // Watched paths that did not fit wholly in the last poll (partly watched or not at all).
  std::set<std::string> OverBudget() const;
  // Entries held from the last poll.
  size_t Entries() const;

  // Starts the polling thread; Started() tells when its first poll is done.
  void Start();
  bool Started() const;
  // Stops polling and delivers a Closed item after what is queued.
  void Close();

  // Hands an event straight to the event thread, past the filters and the per-poll limit.
  void Inject(WatchEvent ev);
  // Waits for the next item; a Closed item once closed and drained.
  WatchItem Next();
  // Runs one poll now on the calling thread (tests).
  void PollOnce();

  uint64_t Dropped() const;  // events found but not delivered (per-poll limit, full queue)
  uint64_t Polls() const { return polls_.load(); }  // polls completed

 private:
  using Snapshot = std::map<std::string, WatchFileInfo>;
  struct Root {
    bool recursive = false;
    uint64_t order = 0;  // when it was added: the budget goes to earlier roots first
    size_t entries = 0;  // listed in the last poll (or counted when added)
    bool overBudget = false;
  };
  // Walks a root, calling fn for each entry until budget runs out; false when it ran out
  // before the walk was done.
  bool Walk(const std::string& root, bool recursive, size_t& budget,
            const std::function<void(const std::string& path, const std::string& name, const struct stat& st)>& fn);
  void Deliver(WatchItem item);

  Options opts_;
  mutable std::mutex mu_;  // roots_, queue_, flags, dropped_, entries_
  std::condition_variable cv_;
  std::map<std::string, Root> roots_;
  uint64_t nextOrder_ = 0;
  std::set<std::string> freshRoots_;   // added since the last poll: baseline only
  size_t entries_ = 0;
  std::deque<WatchItem> queue_;
  bool closed_ = false, started_ = false;
  uint64_t dropped_ = 0;
  std::atomic<uint64_t> polls_{0};
  std::mutex pollMu_;  // one poll at a time
  Snapshot prev_;
  std::thread thread_;
  std::condition_variable stopCv_;
};

// Opens a path without following a link anywhere along it (not only its last part), so a
// folder swapped for a link after it was listed cannot lead outside the watched tree.
// Returns the descriptor or -1 with errno set.
int OpenNoLinks(const std::string& path, int flags);

// The path of the most recently modified entry of a folder: entries in name order, the
// strictly latest modification time (whole seconds) wins, so the first of equals does;
// entries that cannot be examined are skipped. An empty or unreadable folder gives
// dirName + "/".
std::string latestFileInDirectory(const std::string& dirName);

}  // namespace dplane
