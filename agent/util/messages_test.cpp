/*
 * Tests the user message list through its public calls: line layout and order, clearing, an
 * unopenable file, messages held in memory while the file refuses writes, carriage returns and
 * over-long lines, the size bound and concurrent use. Each test gets its own application directory
 * from ScopedAppDir, and SetUp calls createAppDataFile, which points the list at a file there and
 * empties it. FakeClock fixes the time InsertMessage stamps, so expected lines can be written out
 * in full.
 */
#include "util/messages.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <thread>

#include "util/props.h"
#include "util/testutil.h"

namespace util {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { createAppDataFile("config.properties"); }
  testing::ScopedAppDir app_;
};

TEST_F(MessagesTest, StoresTimeBarAndTextInOrder) {
  testing::FakeClock clock(testing::LocalTime(2021, 3, 5, 9, 7, 3));
  InsertMessage("Login failed");
  // Seven days and five hours after 5 March 09:07:03 is 12 March 14:07:03; a single-digit day is
  // padded with a blank, as in "Mar  5".
  clock.Advance(86400s * 7 + 3600s * 5);  // 12 March, 14:07:03
  // A bar inside the text stays; readers get whole lines, not fields.
  InsertMessage("a|b");
  EXPECT_EQ(GetAllMessages(), (Lines{"Mar  5 09:07:03|Login failed", "Mar 12 14:07:03|a|b"}));
}

TEST_F(MessagesTest, LineFeedSplitsAMessage) {
  testing::FakeClock clock(testing::LocalTime(2021, 12, 31, 23, 59, 59));
  // InsertMessage keeps line feeds, so the text after one becomes a line without a time; OneLine
  // is the call that removes them.
  InsertMessage("first\nsecond");
  // An empty message still writes its time and the bar.
  InsertMessage("");
  EXPECT_EQ(GetAllMessages(), (Lines{"Dec 31 23:59:59|first", "second", "Dec 31 23:59:59|"}));
}

TEST_F(MessagesTest, ClearEmptiesAndTheListStartsAgain) {
  InsertMessage("one");
  ClearMessages();
  EXPECT_TRUE(GetAllMessages().empty());
  InsertMessage("two");
  ASSERT_EQ(GetAllMessages().size(), 1u);
  EXPECT_NE(GetAllMessages()[0].find("|two"), std::string::npos);
  // A new start empties the list as well.
  createAppDataFile("config.properties");
  EXPECT_TRUE(GetAllMessages().empty());
}

TEST_F(MessagesTest, UnopenableFileDropsQuietly) {
  InsertMessage("kept");
  std::string path = MessagesFile();
  SetMessagesFile(app_.AppDir() + "/missing/messages.txt");
  // Opening fails in the missing folder: the error is logged and the message is not held, since
  // only refused writes are kept.
  InsertMessage("lost");  // returns normally
  EXPECT_TRUE(GetAllMessages().empty());
  // Setting a path also drops held messages, so only the file's "kept" line comes back.
  SetMessagesFile(path);
  ASSERT_EQ(GetAllMessages().size(), 1u);
  EXPECT_NE(GetAllMessages()[0].find("|kept"), std::string::npos);
}

TEST_F(MessagesTest, MessagesTheFileRefusesAreKeptAndWrittenLater) {
  InsertMessage("first");
  {
    // A line is the 15-byte time, the bar, the text and a line feed: "first" gives 15 + 1 + 5 + 1
    // = 22 bytes, so the next insert no longer fits.
    testing::ScopedFileSizeLimit full(30);  // room for the first line (22 bytes) only
    InsertMessage("second");
    InsertMessage("third\nwith a line feed");
    EXPECT_EQ(testing::ReadFile(MessagesFile()).find("second"), std::string::npos);
    // Held messages follow the file's lines; the held third one has a line feed, so it reads as
    // two lines, four in all.
    auto got = GetAllMessages();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[1].find("|second"), std::string::npos);
    EXPECT_NE(got[2].find("|third"), std::string::npos);
    EXPECT_EQ(got[3], "with a line feed");
  }
  // With the limit lifted, the held lines are written ahead of this one in the same write, keeping
  // their order.
  InsertMessage("fourth");
  std::string file = testing::ReadFile(MessagesFile());
  size_t a = file.find("|first\n"), b = file.find("|second\n"), c = file.find("|third\n"), d = file.find("|fourth\n");
  ASSERT_NE(d, std::string::npos) << file;
  EXPECT_TRUE(a < b && b < c && c < d) << file;
  EXPECT_EQ(GetAllMessages().size(), 5u);
  // A clear forgets kept messages too.
  {
    // Truncating writes no data, so the clear succeeds, while "kept" is refused and held in
    // memory.
    testing::ScopedFileSizeLimit full(0);
    ClearMessages();
    InsertMessage("kept");
  }
  // ClearMessages drops the held message as well.
  ClearMessages();
  EXPECT_TRUE(GetAllMessages().empty());
}

TEST_F(MessagesTest, CarriageReturnAndOverlongLines) {
  testing::WriteFile(MessagesFile(), "Jan  1 00:00:00|dos\r\nJan  1 00:00:01|ok\n" + std::string(70000, 'x') +
                                         "\nJan  1 00:00:02|after\n");
  // The \r before the line feed is removed; the 70000-byte line exceeds the 65535-byte line limit
  // and ends the list, so "after" never comes back.
  EXPECT_EQ(GetAllMessages(), (Lines{"Jan  1 00:00:00|dos", "Jan  1 00:00:01|ok"}));
}

// Messages follow requests that anyone can repeat: the list keeps its newest whole lines within
// a bound instead of growing with every refused request.
TEST_F(MessagesTest, TheListKeepsItsNewestLinesWithinItsBound) {
  testing::FakeClock clock(testing::LocalTime(2021, 3, 5, 9, 7, 3));
  const std::string text(100, 'r');
  // Each line is 16 + 100 + up to 5 digits + 1 bytes, about 122, so the bound is crossed and
  // trimmed repeatedly.
  for (int i = 0; i < 30000; ++i) InsertMessage(text + std::to_string(i));  // about 3.5 MB of lines
  EXPECT_LE(std::filesystem::file_size(MessagesFile()), kMaxMessagesFileBytes);
  Lines lines;
  for (auto& l : GetAllMessages())
    if (l.find("|Older messages removed") == std::string::npos) lines.push_back(l);
  // A trim leaves about half of 2 MiB, over 8000 of these lines, so 4000 is a loose lower bound.
  ASSERT_GE(lines.size(), 4000u);
  EXPECT_EQ(lines.back(), "Mar  5 09:07:03|" + text + "29999");
  // Whole lines, in order, without a gap.
  int first = std::stoi(lines.front().substr(lines.front().find('|') + 1 + text.size()));
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], "Mar  5 09:07:03|" + text + std::to_string(first + static_cast<int>(i)));
}

// Peers add messages at their own rate and the whole list is read at every request: beyond
// its bound the oldest lines go, the newest half stays whole and in order, with a note.
TEST_F(MessagesTest, ListIsBoundedKeepingTheNewest) {
  const std::string filler(90, 'f');
  std::string full;
  size_t inserted = 0;
  // Fills the file to within 200 bytes of the bound with numbered lines, so the next inserts cross
  // it.
  while (full.size() < kMaxMessagesFileBytes - 200)
    full += "Jan  1 00:00:00|m" + std::to_string(inserted++) + " " + filler + "\n";
  testing::WriteFile(MessagesFile(), full);
  for (int i = 0; i < 3; ++i) InsertMessage("m" + std::to_string(inserted++) + " " + filler);
  InsertMessage("last");
  const std::string file = testing::ReadFile(MessagesFile());
  EXPECT_LE(file.size(), kMaxMessagesFileBytes);
  // A trim keeps the newest lines within half the bound, starting at a line start, so the file
  // stays near or above half.
  EXPECT_GE(file.size(), kMaxMessagesFileBytes / 2 - 200);
  const Lines got = GetAllMessages();
  ASSERT_GT(got.size(), 2u);
  EXPECT_NE(got.back().find("|last"), std::string::npos);
  EXPECT_NE(got[got.size() - 2].find("|m" + std::to_string(inserted - 1) + " "), std::string::npos);
  size_t notes = 0, previous = 0;
  for (const auto& line : got) {
    // The time "Jan  1 00:00:00" is 15 bytes, so a whole line has its bar at index 15.
    ASSERT_EQ(line[15], '|') << line;  // every line whole, from its time on
    // 2097152 is kMaxMessagesFileBytes, 2 << 20, as the note writes it.
    if (line.find("|Older messages removed: the list keeps at most 2097152 bytes") != std::string::npos) {
      ++notes;
      continue;
    }
    if (line.find("|m") == std::string::npos) continue;
    // Skips the time, the bar and 'm'; stoul stops at the blank after the number.
    const size_t n = std::stoul(line.substr(17));
    EXPECT_GT(n, previous);  // oldest first
    previous = n;
  }
  EXPECT_GE(notes, 1u);
}

TEST_F(MessagesTest, ConcurrentInsertsAndReadsSeeWholeLines) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // Each line seen must be 16 + 50 bytes: a torn or merged line would differ.
      for (const auto& l : GetAllMessages()) EXPECT_EQ(l.size(), std::string("Jan  1 00:00:00|").size() + 50) << l;
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 50; ++i) InsertMessage(std::string(50, 'm'));
    });
  for (auto& t : ts) t.join();
  stop = true;
  reader.join();
  // 4 threads times 50 inserts.
  EXPECT_EQ(GetAllMessages().size(), 200u);
}

}  // namespace
}  // namespace util
