/*
 * Tests the rotating writer in a temporary directory with a fake clock: size rotation into
 * numbered generations with the link following, a day change and a restart that appends, deletion
 * of old logs when a file is opened, the total bound removing the oldest files first, and failure
 * in a missing directory. Each test sets options, calls Open, writes 40-byte lines and then checks
 * file names, sizes and link targets on disk.
 */
#include "util/rotatelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "util/testutil.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LocalTime;
using testing::ReadFile;
using testing::TempDir;

// Returns the link's target as stored, a bare file name here, or "" when the path is not a link.
std::string LinkTarget(const std::string& link) {
  char buf[256];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Sets access and modification time to t at whole-second resolution, which is how the tests age
// files before Open deletes by age.
void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  struct utimbuf ut;
  ut.actime = ut.modtime = std::chrono::system_clock::to_time_t(t);
  ASSERT_EQ(::utime(path.c_str(), &ut), 0) << path;
}

class RotateTest : public ::testing::Test {
 protected:
  // Only basePath and rotationSize are set, so maxAge keeps its 72-hour default and there is no
  // total bound. The writer can be neither copied nor moved, so returning it by value rests on
  // guaranteed copy elision.
  RotatingWriter Make(int64_t size) {
    RotateOptions o;
    o.basePath = dir_.path() + "/cea";
    o.rotationSize = size;
    return RotatingWriter(o);
  }
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(RotateTest, SizeRotationMovesToNextGenerationAndLinkFollows) {
  // A fixed 09:00 keeps every write within the same local day.
  FakeClock clock(LocalTime(2021, 6, 10, 9, 0, 0));
  RotateOptions o;
  o.basePath = P("cea");
  o.rotationSize = 100;
  RotatingWriter w(o);
  ASSERT_EQ(w.Open(), "");
  EXPECT_EQ(LinkTarget(P("cea")), "cea_20210610.log");
  const std::string line(40, 'x');
  // 40, 80, 120 bytes: the third line still lands in the day file (checked before the write).
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.Write(line), "");
  EXPECT_EQ(w.CurrentPath(), P("cea_20210610.log"));
  // The size is already 120, at or above 100, so this fourth line goes to generation .1.
  ASSERT_EQ(w.Write(line), "");
  EXPECT_EQ(w.CurrentPath(), P("cea_20210610.log.1"));
  EXPECT_EQ(LinkTarget(P("cea")), "cea_20210610.log.1");
  // Lines five and six bring .1 to 80 and then 120 bytes, so line seven opens .2 and leaves it at
  // 40.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.Write(line), "");
  EXPECT_EQ(w.CurrentPath(), P("cea_20210610.log.2"));
  EXPECT_EQ(LinkTarget(P("cea")), "cea_20210610.log.2");
  EXPECT_EQ(fs::file_size(P("cea_20210610.log")), 120u);
  EXPECT_EQ(fs::file_size(P("cea_20210610.log.1")), 120u);
  EXPECT_EQ(fs::file_size(P("cea_20210610.log.2")), 40u);
}

TEST_F(RotateTest, NewDayOpensNewFileAndRestartAppends) {
  // One second before midnight: advancing 2s moves the next write into the following day's file.
  FakeClock clock(LocalTime(2021, 6, 10, 23, 59, 59));
  {
    RotatingWriter w = Make(10000000);
    ASSERT_EQ(w.Open(), "");
    ASSERT_EQ(w.Write("late\n"), "");
    clock.Advance(2s);
    ASSERT_EQ(w.Write("early\n"), "");
    EXPECT_EQ(w.CurrentPath(), P("cea_20210611.log"));
    EXPECT_EQ(LinkTarget(P("cea")), "cea_20210611.log");
    EXPECT_EQ(ReadFile(P("cea_20210610.log")), "late\n");
  }
  // A restart on the same day appends to that day's file.
  RotatingWriter w = Make(10000000);
  // The same day's file already exists, so Open appends to it rather than starting a new
  // generation.
  ASSERT_EQ(w.Open(), "");
  ASSERT_EQ(w.Write("again\n"), "");
  EXPECT_EQ(ReadFile(P("cea_20210611.log")), "early\nagain\n");
  struct stat st;
  ASSERT_EQ(::stat(P("cea_20210611.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotateTest, OpeningANewFileDeletesOldLogsOnly) {
  // Ages are measured from the real current time. With the 72h default, 73h goes and 71h stays,
  // and "cea_anything.log" goes too, so only the name's prefix and ".log" part decide which files
  // are the writer's.
  auto now = std::chrono::system_clock::now();
  FakeClock clock(now);
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool kept;
  } cases[] = {
      {"cea_20200101.log", 73h, false},
      {"cea_20200101.log.1", 73h, false},  // a size generation goes the same way
      {"cea_20200101.log.12", 100h, false},
      {"cea_anything.log", 80h, false},
      {"cea_20200102.log", 71h, true},     // young enough
      {"cea_20200102.log.1", 71h, true},
      {"other_20200101.log", 100h, true},  // not this writer's name
      {"cea_20200101.txt", 100h, true},
      {"cea_20200101.log.x", 100h, true},
  };
  for (const auto& c : cases) {
    testing::WriteFile(P(c.name), "old\n");
    SetMtime(P(c.name), now - c.age);
  }
  RotatingWriter w = Make(10000000);
  ASSERT_EQ(w.Open(), "");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(P(c.name)), c.kept) << c.name;
  EXPECT_TRUE(fs::is_symlink(P("cea")));
}

// Sum of the sizes of the writer's files (other files in the folder do not count).
int64_t LogBytes(const std::string& dir, std::vector<std::string>* names = nullptr) {
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The link "cea" has no underscore and notes.txt a different prefix, so neither is counted.
    if (n.rfind("cea_", 0) != 0 || !e.is_regular_file()) continue;
    total += static_cast<int64_t>(e.file_size());
    if (names) names->push_back(n);
  }
  return total;
}

TEST_F(RotateTest, TotalBoundRemovesOldestFilesFirst) {
  auto now = LocalTime(2021, 6, 10, 9, 0, 0);
  FakeClock clock(now);
  // An older day within the age limit, and a file that is not the writer's.
  testing::WriteFile(P("cea_20210609.log"), std::string(100, 'o'));
  SetMtime(P("cea_20210609.log"), std::chrono::system_clock::now() - 30h);
  testing::WriteFile(P("notes.txt"), std::string(1000, 'n'));
  RotateOptions o;
  o.basePath = P("cea");
  o.rotationSize = 100;
  // The other files keep 350 - 100 = 250 bytes between them: two full 120-byte generations beside
  // the current file.
  o.maxTotalSize = 350;
  RotatingWriter w(o);
  ASSERT_EQ(w.Open(), "");
  const std::string line(40, 'x');
  // 48 lines of 40 bytes: 16 generations of 120 bytes, more than ten so that .10 must sort
  // after .9.
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(w.Write(line), "");
    // Only the current file can exceed the bound, by one 40-byte line, since it reaches 120 before
    // it rotates.
    ASSERT_LE(LogBytes(dir_.path()), o.maxTotalSize + 40) << "after line " << i;
  }
  EXPECT_FALSE(fs::exists(P("cea_20210609.log")));
  EXPECT_EQ(fs::file_size(P("notes.txt")), 1000u);
  // What is left is the newest generations.
  std::vector<std::string> names;
  LogBytes(dir_.path(), &names);
  std::sort(names.begin(), names.end());
  // 48 lines at three per file give 16 files (.log and .1 to .15); .13 and .14 fill the 250 bytes
  // and .15 is current.
  EXPECT_EQ(names,
            (std::vector<std::string>{"cea_20210610.log.13", "cea_20210610.log.14", "cea_20210610.log.15"}));
  EXPECT_EQ(w.CurrentPath(), P("cea_20210610.log.15"));
}

TEST_F(RotateTest, UnwritableDirectoryIsAnError) {
  RotateOptions o;
  // The "missing" folder does not exist, so Open fails, and Write afterwards has no file to write
  // to.
  o.basePath = P("missing/cea");
  RotatingWriter w(o);
  EXPECT_NE(w.Open(), "");
  EXPECT_NE(w.Write("x\n"), "");
}

}  // namespace
}  // namespace util
