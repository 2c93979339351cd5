/*
 * Exercises the properties-file layer through a fixture that gives each case its own application
 * folder and creates config.properties in SetUp. The cases check the reader's line grammar, the
 * writer's sorted whole-file rewrite with mode 0600, refusal of pairs the reader could not give
 * back, UUID creation, start-up cleanup, and behaviour with concurrent writers, a file-size limit
 * and a killed writer. Death tests run in threadsafe style and expect exit code 1 with a fatal log
 * line when the folder cannot take a rewrite, the file is missing or a line is too long.
 */
#include "util/props.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "util/messages.h"
#include "util/testutil.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;
using Map = std::map<std::string, std::string>;

class PropsTest : public ::testing::Test {
 protected:
  // Each case starts from a created config file; start-up also leaves messages.txt in the folder,
  // which is why RewriteIsSortedWholeAndPrivate counts two regular files.
  void SetUp() override { createAppDataFile("config.properties"); }
  std::string File() const { return app_.AppDir() + "/config.properties"; }
  testing::ScopedAppDir app_;
};

TEST_F(PropsTest, ReadsTheLineGrammar) {
  WriteFile(File(),
            "# a comment\n"
            "   # indented comment\n"
            "\n"
            " \t \n"
            "  spaced key  =  two words  \n"
            "url=https://h/p?a=b\n"
            "=no key\n"
            "no equals sign\n"
            "empty=\n"
            "dup=first\n"
            "crlf=value\r\n"
            "dup=second\n"
            "last=no line feed");
  // Expected: blanks around key and value are trimmed, only the first '=' splits (so the URL keeps
  // its own '='), lines without a key or without '=' are skipped, a later duplicate wins, a CR
  // before the LF is dropped and a last line without LF still counts.
  EXPECT_EQ(readPropertiesFile(File()), (Map{{"spaced key", "two words"},
                                             {"url", "https://h/p?a=b"},
                                             {"empty", ""},
                                             {"dup", "second"},
                                             {"crlf", "value"},
                                             {"last", "no line feed"}}));
  // An empty path gives an empty map, not the fatal exit that MissingFileEndsTheAgent expects for
  // a missing file.
  EXPECT_TRUE(readPropertiesFile("").empty());
}

TEST_F(PropsTest, RewriteIsSortedWholeAndPrivate) {
  WriteFile(File(), "# comment\nzeta=1\ndup=a\ndup=b\nempty=\n");
  // The repeated key within one call keeps its last value, and the new pairs merge with what the
  // file held, while its comment is dropped.
  SetAppProperties({{"browserApp", "Firefox"}, {"NodeId", "7"}, {"browserApp", "Chrome"}});
  // Keys come out in byte order, so the uppercase 'NodeId' sorts before 'browserApp'.
  EXPECT_EQ(ReadFile(File()), "NodeId=7\nbrowserApp=Chrome\ndup=b\nempty=\nzeta=1\n");
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetAppProperty("browserApp"), "Chrome");
  EXPECT_EQ(GetAppProperty("absent"), "");
  // No temporary files stay behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(app_.AppDir()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 2u);  // config.properties and messages.txt
}

TEST_F(PropsTest, RemoveRewritesOnlyWhenAKeyWasPresent) {
  const std::string original = "# keep me\nb=2\na=1\n";
  WriteFile(File(), original);
  // Neither key exists, so the file, comment included, must stay byte for byte.
  RemoveAppProperty("x", "y");
  EXPECT_EQ(ReadFile(File()), original);
  // One present key is enough to rewrite the file, which also drops the comment.
  RemoveAppProperty("a", "x");
  EXPECT_EQ(ReadFile(File()), "b=2\n");
}

// No value handed to the writer can make the file unreadable or smuggle in another key; the
// pair is left out and every other pair of the same call is still saved.
TEST_F(PropsTest, WriterRefusesPairsTheReaderCouldNotGiveBack) {
  const std::string longest(kMaxPropertyLine - 2, 'v');  // "k=" + value fills the line exactly
  struct Case {
    std::string k, v;
    bool storable;
  } cases[] = {
      {"k", longest, true},
      {"k", longest + "v", false},
      {"geoLoc", "{\"ip\":\"" + std::string(70000, '1') + "\"}", false},
      {"k", "a\ncvcUuid=forged", false},
      {"k", "a\rb", false},
      {"k=x", "v", false},
      {"#k", "v", false},
      {" k", "v", false},
      {"", "v", false},
      {"k", "  padded value  ", true},
  };
  // The size is streamed in place of the value so a failure does not print 70000 characters.
  for (const auto& c : cases) EXPECT_EQ(PropertyStorable(c.k, c.v), c.storable) << c.k << " " << c.v.size();

  SetAppProperty("keep", "1");
  // Each bad pair is skipped on its own: 'ok' is still written and 'keep' from the earlier call
  // survives.
  SetAppProperties({{"geoLoc", std::string(70000, 'x')}, {"k", "a\ncvcUuid=forged"}, {"ok", "2"}});
  EXPECT_EQ(GetAppConfig(), (Map{{"keep", "1"}, {"ok", "2"}}));
  // 'full=' adds five characters, so this line is exactly kMaxPropertyLine long, the same boundary
  // as the first case.
  SetAppProperty("full", std::string(kMaxPropertyLine - 5, 'f'));
  EXPECT_EQ(GetAppProperty("full").size(), kMaxPropertyLine - 5);
}

TEST_F(PropsTest, UuidIsCreatedOnceAndKept) {
  std::string id = GetCvcUuid();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
    else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(id[14], '4');  // version 4
  // A second call returns the stored id instead of making a new one, and the id sits under the key
  // cvcUuid.
  EXPECT_EQ(GetCvcUuid(), id);
  EXPECT_EQ(GetAppProperty("cvcUuid"), id);
}

TEST_F(PropsTest, StartUpCreatesFileKeepsContentAndEmptiesMessages) {
  WriteFile(File(), "k=v\n");
  WriteFile(app_.AppDir() + "/messages.txt", "Jan  1 00:00:00|old\n");
  // Named like a rewrite's temporary file; start-up is expected to remove it while keeping the
  // real file's content.
  WriteFile(File() + ".tmpAb12Cd", "left by a crash");
  createAppDataFile("config.properties");
  EXPECT_FALSE(fs::exists(File() + ".tmpAb12Cd"));
  EXPECT_EQ(ReadFile(File()), "k=v\n");
  EXPECT_EQ(ReadFile(app_.AppDir() + "/messages.txt"), "");
  EXPECT_EQ(MessagesFile(), app_.AppDir() + "/messages.txt");
}

TEST_F(PropsTest, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Distinct keys per thread and round give 4 × 10 = 40 entries, so any change lost between
      // threads shows as a smaller count.
      for (int i = 0; i < 10; ++i) SetAppProperty("k" + std::to_string(t) + "_" + std::to_string(i), "v");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(GetAppConfig().size(), 40u);
}

TEST_F(PropsTest, FailedRewriteKeepsOldFileAndNewValuesAndTellsTheUser) {
  SetAppProperty("a", "1");
  const std::string big(600, 'v');
  {
    // Under a 512-byte limit the 600-byte value cannot be written, so the rewrite fails and the
    // small old file stays.
    testing::ScopedFileSizeLimit full(512);
    SetAppProperty("big", big);  // returns; the agent goes on
    EXPECT_EQ(ReadFile(File()), "a=1\n");
    EXPECT_EQ(GetAppProperty("big"), big);
    // The removal's rewrite fails too, yet the key is gone from memory.
    RemoveAppProperty("a");
    EXPECT_EQ(ReadFile(File()), "a=1\n");
    EXPECT_EQ(GetAppProperty("a"), "");
  }
  auto msgs = GetAllMessages();
  // Two failed rewrites are expected to leave a single message for the user.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("|Settings could not be saved"), std::string::npos) << msgs[0];
  EXPECT_NE(msgs[0].find("File too large"), std::string::npos) << msgs[0];
  // The next rewrite that works takes what was kept in memory.
  SetAppProperty("c", "3");
  // The file now holds the kept 'big' value and the new key, and 'a' stays removed.
  EXPECT_EQ(ReadFile(File()), "big=" + big + "\nc=3\n");
  EXPECT_TRUE(fs::directory_iterator(app_.AppDir()) != fs::directory_iterator());
  for (const auto& e : fs::directory_iterator(app_.AppDir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

using PropsDeathTest = PropsTest;

TEST_F(PropsDeathTest, FolderWithoutRoomForARewriteEndsTheStart) {
  // Threadsafe style re-runs the binary for the child, which suits a process that already has
  // other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Room for the death test's own capture of standard error, not for a rewrite.
        testing::ScopedFileSizeLimit full(2048);
        createAppDataFile("config.properties");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Application data folder .* cannot be written \\(full or read-only\\?\\): write .*File too large");
}

TEST_F(PropsDeathTest, MissingFileEndsTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::remove(File());
  EXPECT_EXIT(GetAppProperty("k"), ::testing::ExitedWithCode(1), "level=fatal");
}

TEST_F(PropsDeathTest, OverlongLineEndsTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line is 'k=' plus 70000 characters, longer than the reader accepts.
  WriteFile(File(), "k=" + std::string(70000, 'x') + "\n");
  EXPECT_EXIT(GetAppProperty("k"), ::testing::ExitedWithCode(1), "level=fatal");
}

// A writer killed at any moment leaves the old or the new content, never a mix.
TEST_F(PropsTest, KillDuringRewriteLeavesOldOrNewContent) {
  Map a, b;
  for (int i = 0; i < 200; ++i) {
    a["key" + std::to_string(i)] = std::string(100, 'a');
    b["key" + std::to_string(i)] = std::string(100, 'b');
  }
  // Starting from a means every state seen later must equal a or b.
  ASSERT_EQ(SaveAppConfig(a), "");
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 10; ++round) {
    // Each round forks a writer and kills it after 2 to 22 ms (2000 µs plus 0..19999 µs).
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        // The child alternates the two contents forever; exit code 3 would mean a save failed,
        // which the WIFSIGNALED check catches.
        if (!SaveAppConfig(b).empty() || !SaveAppConfig(a).empty()) ::_exit(3);
      }
    }
    ::usleep(2000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own";
    // The parent reads whatever the interrupted writer left on disk.
    Map got = readPropertiesFile(File());
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " keys";
  }
}

}  // namespace
}  // namespace util
