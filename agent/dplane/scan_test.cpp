#include "dplane/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dplane/counters.h"
#include "dplane/watcher.h"
#include "util/messages.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& data, int64_t mtimeSec = 0) {
  std::ofstream(path, std::ios::trunc) << data;
  if (mtimeSec) {
    timespec ts[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

std::vector<std::string> Drain(PollWatcher& w) {
  std::vector<std::string> out;
  w.Close();
  for (;;) {
    WatchItem it = w.Next();
    if (it.kind == WatchItem::Kind::Closed) return out;
    out.push_back(std::string(WatchOpName(it.event.op)) + " " + it.event.path);
  }
}

// What the polls so far delivered, sorted: a marker injected after them bounds it.
std::vector<std::string> Delivered(PollWatcher& w) {
  WatchEvent mark;
  mark.path = "<mark>";
  w.Inject(mark);
  std::vector<std::string> got;
  for (WatchItem it = w.Next(); it.event.path != "<mark>"; it = w.Next())
    got.push_back(std::string(WatchOpName(it.event.op)) + " " + it.event.path);
  std::sort(got.begin(), got.end());
  return got;
}

// One poll per step, each step with what the watcher must deliver: only writes, renames
// and moves, at most one per poll, hidden names, links and FIFOs never looked at.
TEST(PollWatcher, DeliversOneFilteredEventPerPoll) {
  util::testing::TempDir tmp;
  const std::string d = tmp.path() + "/w", sub = d + "/sub", flat = tmp.path() + "/flat";
  fs::create_directories(sub);
  fs::create_directories(flat + "/inner");
  Write(d + "/a", "1");
  Write(sub + "/deep", "1");
  Write(flat + "/inner/x", "1");
  // Fixed times, so that every change below is seen whatever the file system's resolution.
  auto age = [](const std::string& p) {
    timespec ts[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  };
  for (const auto& p : {d, sub, d + "/a", sub + "/deep", flat, flat + "/inner", flat + "/inner/x"}) age(p);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
    uint64_t dropped;  // found in that poll but not delivered
  };
  std::vector<Step> steps = {
      {"baseline", [] {}, {}, 0},
      {"new file: only its folder's write",
       [&] { Write(d + "/b", "x"); },
       {"WRITE " + d},
       0},
      {"file written", [&] { Write(d + "/a", "22"); }, {"WRITE " + d + "/a"}, 0},
      {"two files written: one event", [&] {
         Write(d + "/a", "333");
         Write(sub + "/deep", "333");
       },
       {"WRITE " + d + "/a"},
       1},
      {"renamed in place", [&] { fs::rename(d + "/b", d + "/c"); }, {"WRITE " + d}, 1},
      {"hidden file, link and FIFO ignored", [&] {
         Write(sub + "/.hidden", "x");
         fs::create_symlink("/etc/passwd", sub + "/link");
         ::mkfifo((sub + "/fifo").c_str(), 0600);
         age(sub);
       },
       {},
       0},
      {"inside a folder watched without subfolders", [&] { Write(flat + "/inner/x", "22"); }, {}, 0},
      {"removed: only its folder's write", [&] { fs::remove(d + "/c"); }, {"WRITE " + d}, 0},
  };
  PollWatcher w({});
  ASSERT_EQ(w.Add(d, true), "");
  ASSERT_EQ(w.Add(flat, false), "");
  EXPECT_NE(w.Add(tmp.path() + "/missing", false), "");
  uint64_t dropped = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    w.PollOnce();
    EXPECT_EQ(Delivered(w), s.want);
    dropped += s.dropped;
    EXPECT_EQ(w.Dropped(), dropped);
  }
  EXPECT_EQ(Drain(w), std::vector<std::string>{});

  // Renames and moves are told apart from creations when every event is wanted.
  PollWatcher all({.maxEventsPerPoll = 0, .ops = {}});
  ASSERT_EQ(all.Add(d, true), "");
  all.PollOnce();
  fs::rename(d + "/a", d + "/a2");
  fs::rename(sub + "/deep", d + "/deep");
  all.PollOnce();
  auto got = Drain(all);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"MOVE " + d + "/deep", "RENAME " + d + "/a2", "WRITE " + d,
                                           "WRITE " + sub}));
}

void Fill(const std::string& dir, int from, int to) {
  fs::create_directories(dir);
  for (int i = from; i < to; ++i) Write(dir + "/f" + std::to_string(i), "x", 1000);
}

// The entries watched in all are spent on the folders in the order they were added: a
// folder that does not fit in what earlier ones leave is refused (or, grown too large later,
// reported), never watched at their cost, whatever the order of the paths.
TEST(PollWatcher, BudgetGoesToFoldersInTheOrderAdded) {
  util::testing::TempDir tmp;
  const std::string first = tmp.path() + "/z-first", big = tmp.path() + "/a-big", small = tmp.path() + "/m-small";
  Fill(first, 0, 5);  // 6 entries with the folder itself
  Fill(big, 0, 30);   // 31
  Fill(small, 0, 3);  // 4
  std::vector<std::string> over;
  PollWatcher w({.maxEventsPerPoll = 0, .ops = {}, .maxEntries = 20, .onOverBudget = [&over](const std::string& p) {
                   over.push_back(p);
                 }});
  ASSERT_EQ(w.Add(first, true), "");
  std::string err = w.Add(big, true);
  EXPECT_NE(err.find(big), std::string::npos) << "a folder beyond the budget is refused: " << err;
  ASSERT_EQ(w.Add(small, true), "");
  EXPECT_EQ(w.Roots(), (std::set<std::string>{first, small}));
  w.PollOnce();
  EXPECT_EQ(w.Entries(), 10u);
  EXPECT_TRUE(w.OverBudget().empty());

  Write(first + "/f1", "changed");
  Write(small + "/f1", "changed");
  w.PollOnce();
  EXPECT_EQ(Delivered(w), (std::vector<std::string>{"WRITE " + small + "/f1", "WRITE " + first + "/f1"}));

  // The later folder grows past what is left: it is reported once, the first one stays whole.
  Fill(small, 3, 20);
  w.PollOnce();
  Delivered(w);
  EXPECT_EQ(over, std::vector<std::string>{small});
  EXPECT_EQ(w.OverBudget(), std::set<std::string>{small});
  Write(first + "/f2", "changed");
  w.PollOnce();
  EXPECT_EQ(Delivered(w), std::vector<std::string>{"WRITE " + first + "/f2"});
  EXPECT_EQ(over.size(), 1u);
  // Shrunk again, it fits and is watched whole.
  for (int i = 3; i < 20; ++i) fs::remove(small + "/f" + std::to_string(i));
  w.PollOnce();
  Delivered(w);
  EXPECT_TRUE(w.OverBudget().empty());

  // A removed folder's entries are let go, not reported as removed.
  ASSERT_EQ(w.Remove(small), "");
  w.PollOnce();
  EXPECT_EQ(Delivered(w), std::vector<std::string>{});
  EXPECT_EQ(w.Entries(), 6u);
  // What it left is free for a folder added now.
  fs::remove_all(big);
  Fill(big, 0, 13);
  EXPECT_EQ(w.Add(big, true), "");
  EXPECT_EQ(Drain(w), std::vector<std::string>{});
}

TEST(PollWatcher, LatestFileInDirectory) {
  util::testing::TempDir tmp;
  const std::string d = tmp.path();
  fs::create_directories(d + "/empty");
  Write(d + "/b", "", 2000);
  Write(d + "/c", "", 2000);  // same second as b: the first in name order wins
  Write(d + "/a", "", 1000);
  fs::create_symlink("/nonexistent", d + "/z-dangling");
  ::utimensat(AT_FDCWD, (d + "/z-dangling").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  timespec old[2] = {{500, 0}, {500, 0}};
  ::utimensat(AT_FDCWD, (d + "/z-dangling").c_str(), old, AT_SYMLINK_NOFOLLOW);
  timespec eo[2] = {{100, 0}, {100, 0}};
  ::utimensat(AT_FDCWD, (d + "/empty").c_str(), eo, 0);
  EXPECT_EQ(latestFileInDirectory(d), d + "/b");
  EXPECT_EQ(latestFileInDirectory(d + "/empty"), d + "/empty/");
  EXPECT_EQ(latestFileInDirectory(d + "/missing"), d + "/missing/");

  // A folder reached through a link, at the end or along the way (one swapped for a link
  // after it was listed), is not looked into.
  fs::create_directories(d + "/real/deeper");
  Write(d + "/real/deeper/inside", "", 3000);
  fs::create_symlink(d + "/real", d + "/alias");
  EXPECT_EQ(latestFileInDirectory(d + "/real/deeper"), d + "/real/deeper/inside");
  EXPECT_EQ(latestFileInDirectory(d + "/alias"), d + "/alias/");
  EXPECT_EQ(latestFileInDirectory(d + "/alias/deeper"), d + "/alias/deeper/");
}

TEST(ScanSet, FoldersAreCheckedAndCanonical) {
  util::testing::TempDir tmp;
  fs::create_directories(tmp.path() + "/real/sub");
  fs::create_symlink(tmp.path() + "/real", tmp.path() + "/alias");
  Write(tmp.path() + "/file", "x");
  std::string real = fs::canonical(tmp.path() + "/real").string();
  struct Case {
    std::string in;
    std::string canonical;  // empty: refused
  } cases[] = {
      {tmp.path() + "/real", real},
      {tmp.path() + "/real/sub/..", real},
      {tmp.path() + "/alias/", real},
      {"relative/dir", ""},
      {"", ""},
      {tmp.path() + "/missing", ""},
      {tmp.path() + "/file", ""},
      {"/", ""},
      {"/proc", ""},
      {"/proc/self", ""},
      {"/sys/kernel", ""},
      {"/dev", ""},
      {"/tmp/../proc", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err = CanonicalScanDir(c.in, &out);
    EXPECT_EQ(err.empty(), !c.canonical.empty()) << c.in << ": " << err;
    if (!c.canonical.empty()) {
      EXPECT_EQ(out, c.canonical) << c.in;
    }
  }
  // Without scanning running, only the table changes; duplicates and unknown removals
  // change nothing; counts go only to folders in the table.
  clamdMap.Clear();
  EXPECT_EQ(ClamdDirOp(true, real), "");
  ClamdVirusCountIncr(real);
  EXPECT_EQ(ClamdDirOp(true, tmp.path() + "/alias"), "");
  EXPECT_NE(ClamdDirOp(true, "/proc"), "");
  EXPECT_EQ(ClamdDirOp(false, tmp.path() + "/real/sub"), "");
  ClamdVirusCountIncr(real + "/sub");
  auto dirs = FetchClamdDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].DirName, real);
  EXPECT_EQ(dirs[0].VirusCount, 1);
  EXPECT_EQ(ClamdDirOp(false, real), "");
  EXPECT_TRUE(FetchClamdDirs().empty());
}

// The scan set is bounded whether scanning runs or not: a folder beyond the bound is refused
// and the table stays as it was; one removed makes room again.
TEST(ScanSet, FolderTableIsBounded) {
  util::testing::TempDir tmp;
  clamdMap.Clear();
  for (size_t i = 0; i <= kMaxScanFolders; ++i) fs::create_directories(tmp.path() + "/d" + std::to_string(i));
  for (size_t i = 0; i < kMaxScanFolders; ++i) ASSERT_EQ(ClamdDirOp(true, tmp.path() + "/d" + std::to_string(i)), "");
  const std::string last = tmp.path() + "/d" + std::to_string(kMaxScanFolders);
  EXPECT_NE(ClamdDirOp(true, last).find("already holds"), std::string::npos);
  EXPECT_EQ(FetchClamdDirs().size(), kMaxScanFolders);
  EXPECT_EQ(ClamdDirOp(true, tmp.path() + "/d0"), "");  // one already in the set is no growth
  EXPECT_EQ(ClamdDirOp(false, tmp.path() + "/d0"), "");
  EXPECT_EQ(ClamdDirOp(true, last), "");
  EXPECT_EQ(FetchClamdDirs().size(), kMaxScanFolders);
  clamdMap.Clear();
}

// Without a daemon: the two start-up events are handled, scans are refused, nothing is
// queued, every PING failure is counted; Stop joins every thread.
TEST(ClamdScanner, WithoutDaemonQueuesNothing) {
  util::testing::TempDir tmp;
  MalwareQueue q;
  ClamdFolderTable folders;
  ClamdScanner::Options o;
  o.client.socketPath = tmp.path() + "/no.sock";
  o.pingEvery = 20ms;
  o.watch.interval = 20ms;
  o.initialDir = tmp.path();
  o.queue = &q;
  o.folders = &folders;
  uint64_t failedBefore = cntrValue(arc::pktCountClamdFailed);
  fs::create_directories(tmp.path() + "/early");
  folders.Insert(tmp.path() + "/early");  // added while scanning was off
  ClamdScanner s(o);
  ASSERT_EQ(s.Start(), "");
  EXPECT_EQ(s.Watcher().Roots(), (std::set<std::string>{tmp.path(), tmp.path() + "/early"}));
  auto until = std::chrono::steady_clock::now() + util::testing::kWaitLimit;
  while (s.EventsHandled() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.EventsHandled(), 2u);
  Write(tmp.path() + "/f", "x");
  while (s.EventsHandled() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.EventsHandled(), 3u);
  while (cntrValue(arc::pktCountClamdFailed) < failedBefore + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(cntrValue(arc::pktCountClamdFailed), failedBefore + 2);
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.Scan(tmp.path() + "/f"));
  s.Stop();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_FALSE(s.WatcherRunning());
}

// The scan set as the shell sees it: a folder the watcher cannot take is refused with a user
// message naming it and stays out of the table; one that grows too large later is named in
// a user message and listed as not watched.
TEST(ClamdScanner, FoldersBeyondTheBudgetAreReported) {
  util::testing::TempDir tmp;
  util::SetMessagesFile(tmp.path() + "/messages.txt");
  const std::string big = tmp.path() + "/big", small = tmp.path() + "/small";
  Fill(big, 0, 30);
  Fill(small, 0, 2);
  MalwareQueue q;
  ClamdFolderTable folders;
  ClamdScanner::Options o;
  o.client.socketPath = tmp.path() + "/no.sock";
  o.watch.interval = 10ms;
  o.watch.maxEntries = 10;
  o.initialDir = "";
  o.selfTest = false;
  o.queue = &q;
  o.folders = &folders;
  ClamdScanner s(o);
  ASSERT_EQ(s.Start(), "");
  EXPECT_NE(s.DirOp(true, big), "");
  EXPECT_EQ(s.DirOp(true, small), "");
  auto names = [&folders] {
    std::vector<std::string> out;
    for (const VirusDir& d : folders.List()) out.push_back(d.DirName);
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{small});
  auto messages = [] {
    std::string all;
    for (const std::string& m : util::GetAllMessages()) all += m + "\n";
    return all;
  };
  EXPECT_NE(messages().find("Folder not added for virus scan: " + big), std::string::npos) << messages();

  Fill(small, 2, 20);
  auto until = std::chrono::steady_clock::now() + util::testing::kWaitLimit;
  const std::string grown = "Folder not wholly watched for virus scan, too many entries: " + small;
  while (messages().find(grown) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(messages().find(grown), std::string::npos) << messages();
  EXPECT_EQ(s.Watcher().OverBudget(), std::set<std::string>{small});
  s.Stop();
  util::SetMessagesFile("");
}

}  // namespace
}  // namespace dplane
