// Folder scanning through the local virus-scanning daemon (virus-scan option only).
//
//   polling thread (one, PollWatcher): lists the watched folders every 500 ms, at most one
//     event per poll -> event thread (one): newest entry of a changed folder, or the changed
//     file -> zSCAN over the daemon's socket -> virus event on MalwareQ, folder count
//   liveness thread (one): zPING every 5 s; scans are refused while the last PING failed
//   self-test thread (one, short-lived): two synthetic events once polling has started
//
// The folder table exists from start-up whether or not scanning runs; the shell adds and
// removes folders, and lists them with their virus counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dplane/clamd.h"
#include "dplane/malware.h"
#include "dplane/watcher.h"

namespace dplane {

struct VirusDir {
  std::string DirName;
  int VirusCount = 0;
};

struct virusMeta {
  std::string dirName;
  int virusCount = 0;
};

// Folders the scan set holds at most. The shell adds them while scanning is off too, when no
// watch budget stands in the way.
inline constexpr size_t kMaxScanFolders = 1024;

// The watched folders and their virus counts (`dplane.clamdMap`). Safe from any thread.
class ClamdFolderTable {
 public:
  bool Has(const std::string& dir) const;
  size_t Size() const;
  bool Insert(const std::string& dir);  // false when present
  bool Erase(const std::string& dir);   // false when absent
  void Incr(const std::string& dir);    // nothing when absent
  std::vector<VirusDir> List() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, virusMeta> map_;
};

extern ClamdFolderTable clamdMap;

// Checks a folder given for the scan set and returns its canonical form: it must be an
// absolute path of an existing folder; "/" and /proc, /sys, /dev (and below) are refused.
// Returns an error text, empty on success.
std::string CanonicalScanDir(const std::string& dirName, std::string* canonical);

class ClamdScanner {
 public:
  struct Options {
    ClamdClient::Options client;
    std::chrono::milliseconds pingEvery{5000};
    PollWatcher::Options watch;
    std::string initialDir = ".";  // watched without subfolders from the start; "" for none
    bool selfTest = true;          // the two synthetic events at start-up
    MalwareQueue* queue = nullptr;             // MalwareQ by default
    ClamdFolderTable* folders = nullptr;       // clamdMap by default
    size_t maxReported = 4096;                 // files remembered as already reported
  };
  explicit ClamdScanner(Options opts);
  ~ClamdScanner();  // stops and joins every thread
  ClamdScanner(const ClamdScanner&) = delete;
  ClamdScanner& operator=(const ClamdScanner&) = delete;

  // Steps of the start, in order; returns an error text when the initial folder cannot be
  // watched (the agent then ends).
  std::string Start();
  void Stop();

  bool Active() const { return active_.load(); }
  bool WatcherRunning() const { return watcherRunning_.load(); }
  uint64_t EventsHandled() const { return eventsHandled_.load(); }
  PollWatcher& Watcher() { return watcher_; }

  // `dplane.clamdScan`: true when the daemon reported the file infected.
  bool Scan(const std::string& path);
  // Adds or removes a folder of the scan set; returns an error text for a refused folder.
  std::string DirOp(bool add, const std::string& dirName);

 private:
  void EventLoop();
  void PingLoop();
  void HandleEvent(const WatchEvent& ev);
  std::string Absolute(const std::string& path) const;

  Options opts_;
  ClamdClient client_;
  PollWatcher watcher_;
  std::string versionReply_;
  std::atomic<bool> active_{false}, watcherRunning_{false};
  std::atomic<uint64_t> eventsHandled_{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread eventThread_, pingThread_, selfTestThread_;
  // Infected files already reported through their folder: path -> (inode, mtime, size).
  std::map<std::string, std::tuple<uint64_t, int64_t, int64_t>> reported_;
};

// `dplane.InitClamD`: starts scanning with the settings from the environment.
void InitClamD();
// The same with the settings given (tests: a small watch budget, another socket).
void InitClamD(ClamdScanner::Options o);
// `dplane.ClamdDirOp`: with scanning running, also (un)watches the folder recursively.
// Returns an error text for a refused folder (nothing changes then).
std::string ClamdDirOp(bool add, const std::string& dirName);
// `dplane.FetchClamdDirs`: one entry per folder of the table, in no particular order.
std::vector<VirusDir> FetchClamdDirs();
// Folders of the table that the watcher could not list whole in its last poll (too many
// entries after the folders added before them).
std::vector<std::string> ClamdDirsNotWatched();
// `dplane.ClamdVirusCountIncr`.
void ClamdVirusCountIncr(const std::string& dirName);

}  // namespace dplane
