// Folder watching figures: two folders of 100k and 90k files (the entries one watcher may
// hold in all are 200k) are polled as the scanner polls them; prints the time of one poll per
// 100k entries, the resident memory with both watched, and after both are removed. A third
// folder that does not fit is refused. Usage: cea_watch_bench [DIR] (default: a new folder
// under the temporary directory, removed at the end).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dplane/watcher.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

long ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// count files in subfolders of 1000, named as downloads often are.
void MakeTree(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    std::string sub = dir + "/part-" + std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(sub);
    std::ofstream(sub + "/document-" + std::to_string(i) + ".pdf") << "x";
  }
}

double PollMs(dplane::PollWatcher& w, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    w.PollOnce();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  util::log::SetLevel(util::LogLevel::Error);
  std::string base;
  bool own = argc < 2;
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "cea-watch-bench-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
  } else {
    base = argv[1];
  }
  std::printf("cores online: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  const std::string a = base + "/a", b = base + "/b", c = base + "/c";
  MakeTree(a, 100000);
  MakeTree(b, 90000);
  MakeTree(c, 20000);

  long rss0 = ResidentKiB();
  dplane::PollWatcher w({});
  std::string err = w.Add(a, true);
  if (!err.empty()) std::printf("add a: %s\n", err.c_str());
  w.PollOnce();
  size_t entriesA = w.Entries();
  double msA = PollMs(w, 5);
  err = w.Add(b, true);
  if (!err.empty()) std::printf("add b: %s\n", err.c_str());
  w.PollOnce();
  size_t entriesAB = w.Entries();
  double msAB = PollMs(w, 5);
  std::string refused = w.Add(c, true);
  long rss1 = ResidentKiB();
  w.Remove(a);
  w.Remove(b);
  w.PollOnce();
  long rss2 = ResidentKiB();

  std::printf("poll of %zu entries: %.1f ms median of 5 (%.1f ms per 100k entries)\n", entriesA, msA,
              msA * 100000.0 / static_cast<double>(entriesA));
  std::printf("poll of %zu entries: %.1f ms median of 5 (%.1f ms per 100k entries)\n", entriesAB, msAB,
              msAB * 100000.0 / static_cast<double>(entriesAB));
  std::printf("third folder of 20k entries: %s\n", refused.empty() ? "taken (wrong)" : "refused");
  std::printf("resident memory: %.1f MB before, %.1f MB with %zu entries watched, %.1f MB after both removed\n",
              rss0 / 1024.0, rss1 / 1024.0, entriesAB, rss2 / 1024.0);
  if (own) fs::remove_all(base);
  return refused.empty() ? 1 : 0;
}
