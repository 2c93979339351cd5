/*
 * Keeps the table of folders to scan and the scanner that watches them on behalf of the
 * virus-scanning daemon. Every access to the table goes through its own mutex. CanonicalScanDir
 * and DirOpOn decide what may enter the table and keep it in step with the watcher.
 * ClamdScanner::Start sets up the threads: watcher items reach HandleEvent on the event thread,
 * which picks the file and calls Scan, while the ping thread sets the active flag that Scan
 * requires. One scanner per process is created under g_scannerMu; before it exists, folder changes
 * touch only the table.
 */
#include "dplane/scan.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "dplane/counters.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/utils.h"

namespace dplane {

ClamdFolderTable clamdMap;

// ---------------------------------------------------------------------------------------
// Folder table

bool ClamdFolderTable::Has(const std::string& dir) const {
  std::lock_guard lk(mu_);
  return map_.count(dir) != 0;
}

size_t ClamdFolderTable::Size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

bool ClamdFolderTable::Insert(const std::string& dir) {
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry and its count untouched and returns false.
  return map_.emplace(dir, virusMeta{dir, 0}).second;
}

bool ClamdFolderTable::Erase(const std::string& dir) {
  std::lock_guard lk(mu_);
  return map_.erase(dir) != 0;
}

void ClamdFolderTable::Incr(const std::string& dir) {
  std::lock_guard lk(mu_);
  auto it = map_.find(dir);
  if (it != map_.end()) ++it->second.virusCount;
}

std::vector<VirusDir> ClamdFolderTable::List() const {
  std::lock_guard lk(mu_);
  std::vector<VirusDir> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back({v.dirName, v.virusCount});
  return out;
}

void ClamdFolderTable::Clear() {
  std::lock_guard lk(mu_);
  map_.clear();
}

// realpath resolves links and ".." and fails for a missing path, so the prefix checks see the real
// location. Example: "/procfs" matches the first five characters of "/proc", but the next
// character is 'f' rather than '/', so it is accepted. canonical is written only on success.
std::string CanonicalScanDir(const std::string& dirName, std::string* canonical) {
  if (dirName.empty() || dirName[0] != '/') return "folder must be an absolute path: " + dirName;
  char buf[PATH_MAX];
  if (!::realpath(dirName.c_str(), buf)) return dirName + ": " + std::strerror(errno);
  std::string path = buf;
  struct stat st{};
  if (::stat(path.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return dirName + ": not a folder";
  if (path == "/") return "folder refused for scanning: /";
  // Kernel views and device nodes: listing them costs much and scanning them can hang.
  for (const char* sys : {"/proc", "/sys", "/dev"}) {
    size_t n = std::strlen(sys);
    if (path.compare(0, n, sys) == 0 && (path.size() == n || path[n] == '/'))
      return "folder refused for scanning: " + path;
  }
  *canonical = path;
  return "";
}

namespace {

constexpr const char* kNotAddedMessage = "Folder not added for virus scan: ";
constexpr const char* kOverBudgetMessage = "Folder not wholly watched for virus scan, too many entries: ";

// A failed watcher change is logged with its error and the table still changes.
void LogWatchChange(const std::string& err, const char* okFormat, const std::string& dir) {
  if (!err.empty()) {
    LOG_INFO(err);
  } else {
    LOG_INFOF(okFormat, dir);
  }
}

// The scan-set change itself; watcher is null while scanning is off.
std::string DirOpOn(ClamdFolderTable& folders, PollWatcher* watcher, bool add, const std::string& dirName) {
  // On add, a refused path, a full table (a 1025th folder) or a watcher failure returns an error
  // and leaves the table as it was. A folder that is already present returns "" and changes
  // nothing. On remove, a watcher error is only logged, and the entry is erased anyway.
  std::string dir;
  std::string err = CanonicalScanDir(dirName, &dir);
  if (add) {
    if (!err.empty()) {
      LOG_INFO(err);
      return err;
    }
    if (folders.Has(dir)) return "";
    if (folders.Size() >= kMaxScanFolders) {
      err = "folder not added for scanning, the scan set already holds " + std::to_string(kMaxScanFolders) +
            " folders: " + dir;
      LOG_INFO(err);
      return err;
    }
    if (watcher) {
      LOG_INFOF("About to add %s for scanning ", dir);
      // A folder the watcher cannot take (too many entries) stays out of the table, so the
      // table never lists a folder that is not watched.
      if (std::string werr = watcher->Add(dir, true); !werr.empty()) {
        LOG_INFO(werr);
        util::InsertMessage(kNotAddedMessage + werr);
        return werr;
      }
      LOG_INFOF("Successfully enabled watcher for all file modifications in %s", dir);
    }
    folders.Insert(dir);
    return "";
  }
  // A folder that is gone can still be removed under the name it was added with.
  if (!err.empty()) dir = dirName;
  if (!folders.Has(dir)) return "";
  if (watcher) {
    LogWatchChange(watcher->Remove(dir), "Successfully disabled watcher for all file modifications in %s", dir);
  }
  folders.Erase(dir);
  return "";
}

// Closes the descriptor on every return path of Scan. A failed open leaves -1, which is skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Scanner

namespace {
// Installs the message callback only when the caller supplied none.
PollWatcher::Options WithOverBudgetMessage(PollWatcher::Options o) {
  if (!o.onOverBudget) o.onOverBudget = [](const std::string& path) { util::InsertMessage(kOverBudgetMessage + path); };
  return o;
}
}  // namespace

// client_ and watcher_ are built from opts_, which is declared first and so is already initialized
// when they are.
ClamdScanner::ClamdScanner(Options opts)
    : opts_(std::move(opts)), client_(opts_.client), watcher_(WithOverBudgetMessage(opts_.watch)) {
  if (!opts_.queue) opts_.queue = &MalwareQ;
  if (!opts_.folders) opts_.folders = &clamdMap;
}

ClamdScanner::~ClamdScanner() { Stop(); }

// The event thread starts before any folder is added, so it can take the first items. The initial
// folder is not recursive, while table folders are. A failed table folder is erased, so the table
// lists only folders that are watched.
std::string ClamdScanner::Start() {
  LOG_INFO("Initializing clamd");
  watcherRunning_.store(true);
  eventThread_ = std::thread([this] { EventLoop(); });
  if (!opts_.initialDir.empty()) {
    std::string err = watcher_.Add(opts_.initialDir, false);
    if (!err.empty()) return err;
  }
  // Folders put into the table before scanning started are watched from now on; one that
  // cannot be watched leaves the table.
  for (const VirusDir& d : opts_.folders->List()) {
    std::string err = watcher_.Add(d.DirName, true);
    if (!err.empty()) {
      LOG_INFO(err);
      util::InsertMessage(kNotAddedMessage + err);
      opts_.folders->Erase(d.DirName);
    }
  }
  watcher_.Start();
  // The thread checks every 20 ms until polling has started, and returns early if Stop came first.
  if (opts_.selfTest) {
    selfTestThread_ = std::thread([this] {
      // Two synthetic events once polling runs: they prove the event path end to end.
      for (;;) {
        std::unique_lock lk(stopMu_);
        if (stopping_) return;
        if (watcher_.Started()) break;
        stopCv_.wait_for(lk, std::chrono::milliseconds(20));
      }
      for (WatchOp op : {WatchOp::Create, WatchOp::Remove}) {
        WatchEvent ev;
        ev.op = op;
        ev.path = "-";
        ev.info.name = "triggered event";
        ev.info.mtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(util::Now().time_since_epoch()).count();
        watcher_.Inject(std::move(ev));
      }
    });
  }
  // A failed version query is not fatal. active_ stays false until the first successful ping, so
  // scans are refused for the first pingEvery (5 s by default).
  std::string err = client_.Version(&versionReply_);
  if (!err.empty()) {
    LOG_INFO("InitClamD: Got error, Virus scan may kick in via keepalives, if clamd is found ", err);
  } else {
    LOG_INFO("Succeeded in finding ClamD daemon in first attempt", versionReply_);
  }
  pingThread_ = std::thread([this] { PingLoop(); });
  return "";
}

// stopping_ makes a second call, such as the one in the destructor, return at once. The notify
// wakes the ping and self-test waits. Closing the watcher makes Next return Closed, which ends the
// event thread before the joins.
void ClamdScanner::Stop() {
  {
    std::lock_guard lk(stopMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopCv_.notify_all();
  watcher_.Close();
  for (std::thread* t : {&selfTestThread_, &pingThread_, &eventThread_})
    if (t->joinable()) t->join();
  watcherRunning_.store(false);
}

// wait_for with a predicate returns true only when stopping_ is set, and a timeout leads to a
// ping. active_ always reflects the latest ping.
void ClamdScanner::PingLoop() {
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      if (stopCv_.wait_for(lk, opts_.pingEvery, [this] { return stopping_; })) {
        LOG_INFO("Stopping ClamD ticker");
        return;
      }
    }
    LOG_DEBUGF("Ready for Clamd check, ClamdChan-P=%v) %v", static_cast<const void*>(&stopCv_),
               util::Now().time_since_epoch().count());
    std::string err = client_.Ping();
    if (!err.empty()) {
      LOG_INFO("ClamD ping errored out, will retry in 5 seconds, error:  ", err);
      active_.store(false);
      cntrIncrement(arc::pktCountClamdFailed);
    } else {
      LOG_DEBUG("Succeeded in finding ClamD daemon ", versionReply_);
      active_.store(true);
      cntrIncrement(arc::pktCountClamdActive);
    }
  }
}

// Error items are logged and not counted. An exception from HandleEvent is caught so that one bad
// event cannot end the thread, and that event still counts as handled.
void ClamdScanner::EventLoop() {
  for (;;) {
    WatchItem item = watcher_.Next();
    if (item.kind == WatchItem::Kind::Closed) return;
    if (item.kind == WatchItem::Kind::Error) {
      LOG_INFO(item.error);
      continue;
    }
    try {
      HandleEvent(item.event);
    } catch (const std::exception& e) {
      LOG_ERRORF("filewatcher() - Recovered from Panic %v", e.what());
      LOG_INFO("Execution resumed.");
    }
    eventsHandled_.fetch_add(1);
  }
}

// reported_ is touched only here, on the event thread. For a folder event, the newest file is
// scanned unless the same identity was already reported. A finding increments the count of
// ev.path, which Incr ignores unless that path is a table folder. File events scan without
// consulting reported_.
void ClamdScanner::HandleEvent(const WatchEvent& ev) {
  LOG_INFO("filewatcher: Got event ", ev.Describe());
  LOG_INFO("Filewatcher FileInfo ", ev.info.Describe());
  LOG_INFO("Filewatcher FileName ", ev.path);
  util::P(ev.info.name);
  // Identity is (inode, mtime in ns, size) of a regular file, not following links. Example: mtime
  // 10 s plus 5 ns gives 10000000005.
  auto identity = [](const std::string& path, std::tuple<uint64_t, int64_t, int64_t>* id) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return false;
    *id = {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
    return true;
  };
  auto remember = [this](const std::string& path, const std::tuple<uint64_t, int64_t, int64_t>& id) {
    // When maxReported (4096 by default) is reached, the whole map is cleared instead of evicting
    // entries one by one, which bounds its memory.
    if (reported_.size() >= opts_.maxReported) reported_.clear();
    reported_[path] = id;
  };
  std::tuple<uint64_t, int64_t, int64_t> id{};
  if (ev.info.isDir) {
    std::string latest = latestFileInDirectory(ev.path);
    LOG_INFO("latest file in directory is ", latest);
    bool known = identity(latest, &id);
    auto it = reported_.find(latest);
    // A folder changes for many reasons; its newest file, reported once, is not counted again.
    if (known && it != reported_.end() && it->second == id) {
      LOG_INFO("latest file ", latest, " was already reported infected");
      return;
    }
    if (Scan(latest)) {
      opts_.folders->Incr(ev.path);
      if (known) remember(latest, id);
    }
    return;
  }
  LOG_INFOF("Got a modification event for the file %s ", ev.path);
  bool known = identity(ev.path, &id);
  if (Scan(ev.path) && known) remember(ev.path, id);
}

// The daemon needs an absolute path. Example: cwd "/home/a" and "./x" give "/home/a/x"; cwd "/"
// and "x" give "/x". If getcwd fails, the path is returned unchanged.
std::string ClamdScanner::Absolute(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string p = path;
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return std::string(buf) == "/" ? "/" + p : std::string(buf) + "/" + p;
}

// The descriptor only checks that the path is a regular file; the daemon reads the file by path.
// Every FOUND record queues its own virus event, and the result is true if any record was FOUND.
bool ClamdScanner::Scan(const std::string& path) {
  // Only a regular file reached without links is handed over; O_NONBLOCK keeps a FIFO from
  // holding the open.
  FdCloser f{OpenNoLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY)};
  bool readable = false;
  if (f.fd >= 0) {
    struct stat st{};
    readable = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
  }
  if (!active_.load()) {
    LOG_INFOF("Clamd is not active, unable to scan file %s now", path);
    return false;
  }
  if (!readable) return false;
  std::vector<ClamdResult> results;
  std::string err = client_.Scan(Absolute(path), &results);
  if (!err.empty()) {
    LOG_DEBUG("clamd scan of ", path, " failed: ", err);
    return false;
  }
  // An archive holds as many findings as its maker likes: the first few records are logged,
  // the rest counted.
  constexpr size_t kLoggedRecords = 3;
  bool infected = false;
  for (size_t i = 0; i < results.size(); ++i) {
    const ClamdResult& r = results[i];
    if (i < kLoggedRecords) {
      LOG_INFO("Clamd SCAN RESULT ", r.description);
      LOG_INFO("Clamd SCAN PATH ", r.path);
      LOG_INFO("Clamd SCAN Status ", r.status);
    }
    if (r.status != "FOUND") continue;
    auto ev = std::make_shared<MalwarePublish>();
    ev->IsItAVirus = true;
    ev->VirusName = r.description;
    ev->InfectedFileName = r.path;
    ev->DetectedTime = MalwareNowMillis();
    opts_.queue->PutBack(std::move(ev));
    cntrIncrement(arc::pktCountVirusDetected);
    infected = true;
  }
  // Example: five records give three logged and "2 more results not logged".
  if (results.size() > kLoggedRecords)
    LOG_INFO("Clamd SCAN of ", path, ": ", results.size() - kLoggedRecords, " more results not logged");
  return infected;
}

// The watcher is involved only while it runs; otherwise only the table changes.
std::string ClamdScanner::DirOp(bool add, const std::string& dirName) {
  return DirOpOn(*opts_.folders, watcherRunning_.load() ? &watcher_ : nullptr, add, dirName);
}

// ---------------------------------------------------------------------------------------
// Start-up and the shell's operations

namespace {
std::mutex g_scannerMu;
std::unique_ptr<ClamdScanner> g_scanner;  // lives until the process ends
}  // namespace

void InitClamD() {
  ClamdScanner::Options o;
  o.client = ClamdOptionsFromEnvironment();
  InitClamD(std::move(o));
}

// The lock is held through Start, so concurrent callers create one scanner at most, and later
// calls do nothing.
void InitClamD(ClamdScanner::Options o) {
  std::lock_guard lk(g_scannerMu);
  if (g_scanner) return;
  g_scanner = std::make_unique<ClamdScanner>(std::move(o));
  std::string err = g_scanner->Start();
  if (!err.empty()) LOG_FATAL(err);
}

// Holding g_scannerMu keeps folder changes from interleaving with scanner creation.
std::string ClamdDirOp(bool add, const std::string& dirName) {
  std::lock_guard lk(g_scannerMu);
  if (g_scanner) return g_scanner->DirOp(add, dirName);
  return DirOpOn(clamdMap, nullptr, add, dirName);
}

// Reads clamdMap under its own lock, whichever table the scanner was given.
std::vector<VirusDir> FetchClamdDirs() { return clamdMap.List(); }

// Only folders still in the table are listed, and the list is empty before scanning starts.
std::vector<std::string> ClamdDirsNotWatched() {
  std::lock_guard lk(g_scannerMu);
  if (!g_scanner) return {};
  std::vector<std::string> out;
  for (const std::string& dir : g_scanner->Watcher().OverBudget())
    if (clamdMap.Has(dir)) out.push_back(dir);
  return out;
}

void ClamdVirusCountIncr(const std::string& dirName) { clamdMap.Incr(dirName); }

}  // namespace dplane
