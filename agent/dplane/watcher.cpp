/*
 * Watches folders and files by polling rather than by kernel notification. Each poll walks every
 * root in the order it was added, within one entry budget shared by all roots, and builds a
 * snapshot of path to stat data. It compares that snapshot with the previous one to make Write,
 * Chmod, Create and Remove events, and Rename or Move events for entries matched by device and
 * inode. Events go into a bounded queue that Next drains. Start runs a thread that does one
 * baseline poll and then polls every interval until Close. mu_ guards roots, queue and counters,
 * and pollMu_ keeps a poll and a Remove from overlapping.
 */
#include "dplane/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/fmt.h"
#include "util/log.h"

namespace dplane {

namespace {

// Entries dropped from one poll to the next past which freed memory is handed back.
constexpr size_t kTrimAfterDrop = 10000;

// True for the root itself or a path below it by whole components: with root "/a/b", "/a/b/c" is
// under it and "/a/bc" is not.
bool Under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Avoids a doubled slash at the file-system root: Join("/", "x") gives "/x".
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// With no slash the whole path is returned; a trailing slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The modification time becomes nanoseconds since the epoch (3 s and 5 ns give 3000000005); dev
// and ino let PollOnce match a renamed entry to its old path.
void FillInfo(const struct stat& st, const std::string& name, WatchFileInfo& info) {
  info.name = name;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
}

// The names in a folder, in byte order; false when it cannot be listed.
bool ReadNames(int dirFd, std::vector<std::string>& names) {
  // Cleared first, so one vector can be reused across folders without names piling up.
  names.clear();
  // fdopendir takes the descriptor; a duplicate keeps the caller's open.
  int fd = ::dup(dirFd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir order is unspecified; sorting makes each walk visit the same entries in the same
  // order, so the budget always cuts at the same place.
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

// openat2 with RESOLVE_NO_SYMLINKS refuses a link anywhere in the path. It returns a descriptor,
// or -1 with errno set.
int OpenNoLinks(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only ENOSYS and EPERM fall back to open; other errors, such as a refused link, are returned as
  // they are.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A kernel or sandbox without openat2: at least the last part is not followed.
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

const char* WatchOpName(WatchOp op) {
  switch (op) {
    case WatchOp::Create: return "CREATE";
    case WatchOp::Write: return "WRITE";
    case WatchOp::Remove: return "REMOVE";
    case WatchOp::Rename: return "RENAME";
    case WatchOp::Chmod: return "CHMOD";
    case WatchOp::Move: return "MOVE";
  }
  return "?";
}

// Permissions print as four octal digits (mode 0100644 gives "0644"), and the time prints in whole
// seconds.
std::string WatchFileInfo::Describe() const {
  char perm[8];
  std::snprintf(perm, sizeof perm, "%04o", static_cast<unsigned>(mode & 07777));
  return util::Sprintf("&{%s %d %s %d %t}", name, size, perm, mtimeNs / 1000000000, isDir);
}

std::string WatchEvent::Describe() const {
  std::string s = util::Sprintf("%s %q %s [%s]", info.isDir ? "DIRECTORY" : "FILE", info.name, WatchOpName(op), path);
  if (!oldPath.empty()) s += " from [" + oldPath + "]";
  return s;
}

PollWatcher::~PollWatcher() { Close(); }

// Returns an empty string when the path is added or already watched, and error text otherwise.
// lstat makes a symbolic-link root fail the type check. leftFor is the budget left over from the
// other roots' last counts: with maxEntries 100 and other roots holding 60, 40 are left.
std::string PollWatcher::Add(const std::string& path, bool recursive) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) return path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return path + ": neither a folder nor a regular file";
  auto leftFor = [this](const std::string& p) {
    size_t used = 0;
    for (const auto& [other, r] : roots_)
      if (other != p) used += r.entries;
    return used >= opts_.maxEntries ? 0 : opts_.maxEntries - used;
  };
  size_t left;
  {
    std::lock_guard lk(mu_);
    // A path that is already watched keeps its original recursive flag.
    if (roots_.count(path)) return "";
    left = leftFor(path);
  }
  // Counted before it is taken on, so that a folder too large is refused here instead of
  // being cut short (or cutting others short) in every poll.
  size_t budget = left;
  // A dry walk with a callback that does nothing, used only to count entries without holding mu_.
  bool whole = Walk(path, recursive, budget, [](const std::string&, const std::string&, const struct stat&) {});
  // Entries used up by the walk: with 40 left and 15 remaining afterwards, the count is 25.
  size_t counted = left - budget;
  std::lock_guard lk(mu_);
  // Checked again under the lock because other roots may have been added, or recounted by a poll,
  // during the unlocked walk.
  if (!whole || counted > leftFor(path))
    return util::Sprintf("%s: more entries than the %d that the folders watched before it leave of %d; not watched",
                         path, leftFor(path), opts_.maxEntries);
  // order decides which root gets the shared budget first in each poll. The freshRoots_ entry
  // keeps the first poll from reporting what the folder already holds as created.
  roots_[path] = Root{recursive, nextOrder_++, counted, false};
  freshRoots_.insert(path);
  return "";
}

std::string PollWatcher::Remove(const std::string& path) {
  // A poll under way has the path in its list and would still report changes made after
  // this returns: it is let finish first.
  std::lock_guard poll(pollMu_);
  // pollMu_ is taken before mu_, in the same order as PollOnce, so the two cannot block each
  // other.
  std::lock_guard lk(mu_);
  if (roots_.erase(path) == 0) return "error: non-existent watched path " + path;
  freshRoots_.erase(path);
  return "";
}

std::set<std::string> PollWatcher::Roots() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [p, r] : roots_) out.insert(p);
  return out;
}

// Roots whose most recent poll ran out of budget before listing them whole.
std::set<std::string> PollWatcher::OverBudget() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [p, r] : roots_)
    if (r.overBudget) out.insert(p);
  return out;
}

size_t PollWatcher::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

// Calls fn once for each regular file or folder and lowers budget by one each time, the root
// included. It returns false as soon as an entry finds the budget at zero; the entries before it
// have already been passed to fn. A missing root, or one of another type, counts as whole with no
// entries. Without recursive, only the root's direct children are listed.
bool PollWatcher::Walk(
    const std::string& root, bool recursive, size_t& budget,
    const std::function<void(const std::string& path, const std::string& name, const struct stat& st)>& fn) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) < 0) return true;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
  if (budget == 0) return false;
  fn(root, BaseName(root), st);
  --budget;
  if (!S_ISDIR(st.st_mode)) return true;
  // Folders are walked through descriptors opened without following links, so a folder
  // swapped for a link between two steps is not entered.
  std::vector<std::string> stack{root};
  std::vector<std::string> names;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    int fd = OpenNoLinks(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    // A folder that cannot be opened, such as one removed or swapped for a link, is skipped; its
    // entries then leave the snapshot and are reported as removed.
    if (fd < 0) continue;
    // Closes the descriptor on every way out of this iteration, including the early return false.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (!ReadNames(fd, names)) continue;
    for (const std::string& name : names) {
      if (opts_.ignoreHidden && name[0] == '.') continue;
      struct stat cst{};
      // Stat relative to the open folder without following links, so links fail the type check
      // below and are skipped.
      if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) < 0) continue;
      if (!S_ISDIR(cst.st_mode) && !S_ISREG(cst.st_mode)) continue;
      if (budget == 0) return false;
      std::string child = Join(dir, name);
      fn(child, name, cst);
      --budget;
      if (recursive && S_ISDIR(cst.st_mode)) stack.push_back(std::move(child));
    }
  }
  return true;
}

// When the queue already holds maxQueued items, the new item is discarded and counted in dropped_.
// The wake-up is sent after the lock is released.
void PollWatcher::Deliver(WatchItem item) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= opts_.maxQueued) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

// Walks the roots without holding mu_, so Add and Next are not blocked during a long walk. The
// budget runs across roots in order: with maxEntries 100, root A holding 70 and root B holding 50,
// B is cut off after 30 entries and marked over budget.
void PollWatcher::PollOnce() {
  std::lock_guard poll(pollMu_);
  std::vector<std::pair<std::string, Root>> roots;
  std::set<std::string> fresh;
  {
    std::lock_guard lk(mu_);
    roots.assign(roots_.begin(), roots_.end());
    // Swapping empties freshRoots_, so a new root hides creations only in the first poll that sees
    // it.
    fresh.swap(freshRoots_);
  }
  std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  Snapshot cur;
  size_t budget = opts_.maxEntries;
  std::vector<std::pair<std::string, bool>> fits;  // root -> listed whole
  std::map<std::string, size_t> listed;
  for (const auto& [root, r] : roots) {
    size_t before = budget;
    // The name is the path's last element: it is filled in for the events only, which keeps
    // a large snapshot a good deal smaller.
    bool whole =
        Walk(root, r.recursive, budget, [&cur](const std::string& path, const std::string&, const struct stat& st) {
          FillInfo(st, std::string(), cur[path]);
        });
    fits.emplace_back(root, whole);
    // These counts are what leftFor in Add uses to work out the budget still free.
    listed[root] = before - budget;
  }
  std::vector<std::string> newlyOver;
  {
    std::lock_guard lk(mu_);
    for (const auto& [root, whole] : fits) {
      auto it = roots_.find(root);
      if (it == roots_.end()) continue;  // removed meanwhile
      // Only a change to over budget is reported, so the error is logged once until the root fits
      // again.
      if (!whole && !it->second.overBudget) newlyOver.push_back(root);
      it->second.overBudget = !whole;
      it->second.entries = listed[root];
    }
  }
  // Logged and passed to onOverBudget after mu_ has been released.
  for (const std::string& root : newlyOver) {
    LOG_ERRORF(
        "file watcher: %s does not fit in the %d entries watched in all (after the folders added before it); "
        "it is not watched whole",
        root, opts_.maxEntries);
    if (opts_.onOverBudget) opts_.onOverBudget(root);
  }
  // Entries under a root added since the last poll are its starting contents, not creations.
  auto isFresh = [&fresh](const std::string& path) {
    for (const auto& r : fresh)
      if (Under(path, r)) return true;
    return false;
  };
  // What a removed root held is simply let go, not reported as removed.
  auto watched = [&roots](const std::string& path) {
    for (const auto& [root, r] : roots)
      if (Under(path, root)) return true;
    return false;
  };
  // Entries gone since the last poll, by identity, to tell renames from creations.
  std::map<std::pair<dev_t, ino_t>, std::string> gone;
  for (const auto& [path, info] : prev_)
    if (!cur.count(path) && watched(path)) gone[{info.dev, info.ino}] = path;

  std::vector<WatchEvent> events;
  for (const auto& [path, info] : cur) {
    auto it = prev_.find(path);
    if (it != prev_.end()) {
      const WatchFileInfo& old = it->second;
      // A change in time or size is a Write. Chmod is reported only when those are unchanged, so a
      // change to both gives a single Write.
      if (old.mtimeNs != info.mtimeNs || old.size != info.size) {
        events.push_back({WatchOp::Write, path, "", info});
      } else if (old.mode != info.mode) {
        events.push_back({WatchOp::Chmod, path, "", info});
      }
      continue;
    }
    if (isFresh(path)) continue;
    // A new path with the identity of a gone one is the same entry moved. For example, /w/a
    // becoming /w/b is a Rename, and /w/a becoming /w/sub/a is a Move. Erasing the match keeps it
    // from also being reported as removed.
    auto g = gone.find({info.dev, info.ino});
    if (g != gone.end()) {
      std::string oldPath = g->second;
      gone.erase(g);
      size_t a = oldPath.find_last_of('/'), b = path.find_last_of('/');
      bool sameDir = oldPath.substr(0, a == std::string::npos ? 0 : a) == path.substr(0, b == std::string::npos ? 0 : b);
      events.push_back({sameDir ? WatchOp::Rename : WatchOp::Move, path, oldPath, info});
      continue;
    }
    events.push_back({WatchOp::Create, path, "", info});
  }
  // Identities left unmatched are removals, reported with their last known data and ordered by
  // device and inode after all other events.
  for (const auto& [id, path] : gone) events.push_back({WatchOp::Remove, path, "", prev_[path]});
  // The old snapshot's size, used to decide whether enough entries were dropped to trim the heap.
  const size_t held = prev_.size();
  prev_ = std::move(cur);
  {
    std::lock_guard lk(mu_);
    entries_ = prev_.size();
  }
  // A large folder let go leaves its memory free but still held by the allocator; give it
  // back to the system.
  if (held > prev_.size() + kTrimAfterDrop) ::malloc_trim(0);

  // Events are filtered by opts_.ops (an empty set passes all) and then capped by maxEventsPerPoll
  // (0 means no cap). Filtered events neither use up the cap nor count as dropped.
  size_t delivered = 0;
  uint64_t dropped = 0;
  for (auto& ev : events) {
    if (!opts_.ops.empty() && !opts_.ops.count(ev.op)) continue;
    if (opts_.maxEventsPerPoll != 0 && delivered >= opts_.maxEventsPerPoll) {
      ++dropped;
      continue;
    }
    ++delivered;
    WatchItem item;
    item.kind = WatchItem::Kind::Event;
    item.event = std::move(ev);
    // The name is filled in only now, because the snapshot leaves names empty.
    item.event.info.name = BaseName(item.event.path);
    Deliver(std::move(item));
  }
  if (dropped) {
    std::lock_guard lk(mu_);
    dropped_ += dropped;
  }
  polls_.fetch_add(1);
}

// Starts at most one thread, and does nothing once closed. The first poll has an empty previous
// snapshot; roots added before it are fresh, so their contents are not reported. started_ is set
// only after that baseline. mu_ is released around each PollOnce because PollOnce takes mu_
// itself.
void PollWatcher::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || closed_) return;
  thread_ = std::thread([this] {
    PollOnce();  // the baseline
    std::unique_lock lk(mu_);
    started_ = true;
    while (!closed_) {
      if (stopCv_.wait_for(lk, opts_.interval, [this] { return closed_; })) break;
      lk.unlock();
      PollOnce();
      lk.lock();
    }
  });
}

bool PollWatcher::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

// Wakes both the poll loop and any caller blocked in Next. The thread is not joined when Close
// runs on the watcher thread itself, since a thread cannot join itself.
void PollWatcher::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  stopCv_.notify_all();
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Goes into the same queue as polled events and is bounded by maxQueued, but skips the op filter
// and the per-poll cap.
void PollWatcher::Inject(WatchEvent ev) {
  WatchItem item;
  item.kind = WatchItem::Kind::Event;
  item.event = std::move(ev);
  Deliver(std::move(item));
}

WatchItem PollWatcher::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !queue_.empty() || closed_; });
  // Items still queued are handed out after Close; once the queue is empty, a default WatchItem
  // marks the end.
  if (queue_.empty()) return WatchItem{};
  WatchItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

uint64_t PollWatcher::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// Picks the entry with the latest modification time in whole seconds, of any type. On a tie the
// earlier name in byte order wins because the comparison is strict. Entries that cannot be stat'ed
// are printed and skipped. An empty or unopenable folder yields dirName followed by "/".
std::string latestFileInDirectory(const std::string& dirName) {
  std::string best;
  int64_t bestSec = 0;
  bool have = false;
  int fd = OpenNoLinks(dirName, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  std::vector<std::string> names;
  if (fd >= 0) {
    if (ReadNames(fd, names)) {
      for (const std::string& name : names) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
          std::printf("%s\n", (Join(dirName, name) + ": " + std::strerror(errno)).c_str());
          continue;
        }
        int64_t sec = st.st_mtim.tv_sec;
        if (!have || sec > bestSec) {
          have = true;
          bestSec = sec;
          best = name;
        }
      }
    }
    ::close(fd);
  }
  return dirName + "/" + best;
}

}  // namespace dplane
