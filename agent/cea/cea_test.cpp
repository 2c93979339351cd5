/*
 * Tests of the agent's start-up: the option parser's usage text and its parse table, the choice of
 * log level and cloud base URL, how parsed values reach the packages' globals, the exits on a bad
 * URL or tunnel address, and the allocator bounds. The StartUpTest fixture creates a properties
 * file in SetUp and puts the log level, the base URL and loglevel back in TearDown, so each test
 * starts from the defaults. Death tests and the allocator check run in a child process, because
 * their code ends the process or changes settings that last for the whole process.
 */
#include "cea/cea.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "dplane/binding.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/props.h"
#include "util/testutil.h"

namespace cea {
namespace {

using Args = std::vector<std::string>;

// Options are listed in name order ("cCPBaseUrl" sorts before "clusterName" because 'C' precedes
// 'l'). Zero defaults (0, "" and false) get no "(default ...)", and string defaults are quoted.
const char* const kUsage =
    "Usage of prog:\n"
    "  -cCPBaseUrl string\n"
    "    \tSpecify cCP base Url (Required at least once)\n"
    "  -clusterName string\n"
    "    \tSpecify Cluster Name\n"
    "  -hbInterval int\n"
    "    \tSpecify Heartbeat interval in seconds (min 5 seconds) (default 10)\n"
    "  -loglevel int\n"
    "    \tSpecify log level, 0-Panic, 1-Fatal, 2-Error, 3-Warn, 4-Info, 5-Debug, 6-Trace (default 4)\n"
    "  -tlsAddr string\n"
    "    \tSpecify TLS Server IP (default \"0.0.0.0\")\n"
    "  -user string\n"
    "    \tSpecify auto-login user\n"
    "  -utunip string\n"
    "    \tSpecify uTun IP, in case utunmanual is set (default \"172.16.50.100\")\n"
    "  -utunmanual int\n"
    "    \tSpecify 1 to autocreate uTun interface after launch\n"
    "  -version\n"
    "    \tVersion\n"
    "  -virusscan\n"
    "    \tEnable Malware and Virus Scan\n";

// Compared as an exact string, so any change to an option's name, type, default or text must be
// made here as well.
TEST(CommandLine, UsageText) { EXPECT_EQ(NewFlagSet("prog").Usage(), kUsage); }

// Each case parses a fresh FlagSet. For example, "0x1e" gives 30, "010" is octal and gives 8, "09"
// fails because 9 is not an octal digit, a boolean never takes the next word (so "false" stays
// positional), and "scaleTest" stops parsing, so "-loglevel 9" stays positional and loglevel keeps
// its default of 4.
TEST(CommandLine, ParseTable) {
  using R = FlagSet::Result;
  struct Case {
    Args args;
    R result;
    std::string error;  // first line of the diagnostics on Error
    std::string check;  // "name=value" of one option after parsing
    // The positional words that are expected to remain after the options.
    Args rest;
  } cases[] = {
      {{}, R::Ok, "", "loglevel=4", {}},
      {{"-loglevel", "5"}, R::Ok, "", "loglevel=5", {}},
      {{"--loglevel=6"}, R::Ok, "", "loglevel=6", {}},
      {{"-loglevel=-1"}, R::Ok, "", "loglevel=-1", {}},
      {{"-hbInterval", "0x1e"}, R::Ok, "", "hbInterval=30", {}},
      {{"-hbInterval", "1_000"}, R::Ok, "", "hbInterval=1000", {}},
      {{"-hbInterval=0o17"}, R::Ok, "", "hbInterval=15", {}},
      {{"-hbInterval=010"}, R::Ok, "", "hbInterval=8", {}},
      {{"-cCPBaseUrl=https://h/a=b"}, R::Ok, "", "cCPBaseUrl=https://h/a=b", {}},
      {{"-user", "-x"}, R::Ok, "", "user=-x", {}},  // a value may start with a dash
      {{"-version"}, R::Ok, "", "version=true", {}},
      {{"--virusscan=false"}, R::Ok, "", "virusscan=false", {}},
      {{"-virusscan", "false"}, R::Ok, "", "virusscan=true", {"false"}},
      {{"scaleTest", "-loglevel", "9"}, R::Ok, "", "loglevel=4", {"scaleTest", "-loglevel", "9"}},
      {{"-loglevel", "1", "--", "-version"}, R::Ok, "", "version=false", {"-version"}},
      {{"-", "-version"}, R::Ok, "", "version=false", {"-", "-version"}},
      {{"-h"}, R::Help, "", "", {}},
      {{"--help"}, R::Help, "", "", {}},
      {{"-foo"}, R::Error, "flag provided but not defined: -foo", "", {}},
      {{"-loglevel"}, R::Error, "flag needs an argument: -loglevel", "", {}},
      {{"-loglevel", "high"}, R::Error, "invalid value \"high\" for flag -loglevel: parse error", "", {}},
      {{"-hbInterval=99999999999999999999"},
       R::Error,
       "invalid value \"99999999999999999999\" for flag -hbInterval: value out of range",
       "",
       {}},
      {{"-loglevel", "1__0"}, R::Error, "invalid value \"1__0\" for flag -loglevel: parse error", "", {}},
      {{"-loglevel", "09"}, R::Error, "invalid value \"09\" for flag -loglevel: parse error", "", {}},
      {{"-loglevel="}, R::Error, "invalid value \"\" for flag -loglevel: parse error", "", {}},
      {{"-version=yes"}, R::Error, "invalid boolean value \"yes\" for -version: parse error", "", {}},
      {{"-version=1"}, R::Error, "invalid boolean value \"1\" for -version: parse error", "", {}},
      {{"---loglevel=1"}, R::Error, "bad flag syntax: ---loglevel=1", "", {}},
      {{"-=x"}, R::Error, "bad flag syntax: -=x", "", {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    FlagSet fs = NewFlagSet("prog");
    std::string diag;
    // ASSERT stops the test at the first case whose result differs, because the checks that follow
    // depend on that result.
    ASSERT_EQ(fs.Parse(c.args, diag), c.result) << joined;
    if (c.result == R::Help) {
      EXPECT_EQ(diag, kUsage);
    } else if (c.result == R::Error) {
      EXPECT_EQ(diag, c.error + "\n" + kUsage) << joined;
    }
    // Option values and leftover words are checked only for cases that parse successfully.
    if (c.result != R::Ok) continue;
    auto eq = c.check.find('=');
    std::string name = c.check.substr(0, eq), want = c.check.substr(eq + 1);
    // Each option is read through the getter that matches its kind, and the result is turned into
    // text so it can be compared with the expected value.
    std::string got = name == "loglevel" || name == "hbInterval" ? std::to_string(fs.GetInt(name))
                      : name == "version" || name == "virusscan" ? (fs.GetBool(name) ? "true" : "false")
                                                                 : fs.GetString(name);
    EXPECT_EQ(got, want) << joined;
    EXPECT_EQ(fs.Args(), c.rest) << joined;
  }
}

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { util::createAppDataFile("config.properties"); }
  // Restores the globals that these tests change, so a later test does not inherit a raised log
  // level, a base URL or an option value.
  void TearDown() override {
    util::log::SetLevel(util::LogLevel::Info);
    util::CcpBaseUrl.Set("");
    loglevel = kDefaultLogLevel;
  }
  // As a member, it is constructed before SetUp runs and destroyed after TearDown.
  util::testing::ScopedAppDir app_;
};

// loglevel wins whenever it lies in 0-6, whatever is stored ({5,"1"} gives 5). Otherwise a stored
// value of a single digit from 0 to 6 is used ({9,"5"} gives 5), and anything else falls back to
// 2: a missing value, "7", "55" or "x".
TEST_F(StartUpTest, LogLevelFallsBackToStoredValueOnlyWhenOutOfRange) {
  struct Case {
    int64_t option;
    std::string stored;
    int64_t want;
  } cases[] = {
      {5, "1", 5}, {0, "6", 0}, {9, "5", 5}, {-1, "3", 3}, {9, "", 2}, {9, "7", 2}, {9, "55", 2}, {9, "x", 2},
  };
  for (const auto& c : cases) {
    if (c.stored.empty())
      util::RemoveAppProperty("logLevel");
    else
      util::SetAppProperty("logLevel", c.stored);
    loglevel = c.option;
    validateAndSetLogLevel();
    EXPECT_EQ(loglevel, c.want) << c.option << " " << c.stored;
    // The logger's level must match loglevel, because validateAndSetLogLevel casts the same number
    // to the level it sets.
    EXPECT_EQ(static_cast<int64_t>(util::log::GetLevel()), c.want) << c.option << " " << c.stored;
  }
}

TEST_F(StartUpTest, CloudBaseUrlFromOptionPropertyOrNone) {
  validateAndSetCcpBaseUrl("");
  EXPECT_EQ(util::CcpBaseUrl.Get(), "");
  // Only the scheme, host and port are kept: the scheme is lower-cased, the host keeps its case,
  // and the path and query are dropped.
  validateAndSetCcpBaseUrl("HTTPS://Cloud.Example:8443/path?q=1");
  EXPECT_EQ(util::CcpBaseUrl.Get(), "https://Cloud.Example:8443");
  EXPECT_EQ(util::GetAppProperty("cCPBaseUrl"), "https://Cloud.Example:8443");
  // Clears only the value in memory, so the next call can get a URL only from the stored property.
  util::CcpBaseUrl.Set("");
  // A stored value is used as it stands.
  util::SetAppProperty("cCPBaseUrl", "https://stored.example/odd");
  // With no option given, the stored value is taken as it is, without going through
  // ExtractBaseUrl.
  validateAndSetCcpBaseUrl("");
  EXPECT_EQ(util::CcpBaseUrl.Get(), "https://stored.example/odd");
  util::CcpBaseUrl.Set("");
  // "NONE" removes the stored property and sets no URL, so both checks below expect an empty
  // string.
  validateAndSetCcpBaseUrl("NONE");
  EXPECT_EQ(util::CcpBaseUrl.Get(), "");
  EXPECT_EQ(util::GetAppProperty("cCPBaseUrl"), "");
}

TEST_F(StartUpTest, CommandLineValuesReachTheirPackages) {
  struct Case {
    Args args;
    std::string tlsAddr, clusterName;
    int64_t hb;
    bool scale;
    std::string scaleUser;
    int64_t utunManual;
    std::string utunIP;
  } cases[] = {
      {{}, "0.0.0.0", "", 10, false, "", 0, "172.16.50.100"},
      {{"-tlsAddr", "10.1.1.1", "-clusterName", "c1", "-hbInterval", "30", "-utunmanual", "1", "-utunip", "10.2.2.2"},
       "10.1.1.1",
       "c1",
       30,
       false,
       "",
       1,
       "10.2.2.2"},
      {{"-tlsAddr=", "-hbInterval", "5"}, "0.0.0.0", "", 10, false, "", 0, "172.16.50.100"},
      // Beyond a day: what the status route and the shell show is the period in effect.
      {{"-hbInterval", "86400"}, "0.0.0.0", "", 86400, false, "", 0, "172.16.50.100"},
      {{"-hbInterval", "86401"}, "0.0.0.0", "", 86400, false, "", 0, "172.16.50.100"},
      {{"-hbInterval", "9223372036854775807"}, "0.0.0.0", "", 86400, false, "", 0, "172.16.50.100"},
      {{"-hbInterval", "-9223372036854775808"}, "0.0.0.0", "", 10, false, "", 0, "172.16.50.100"},
      {{"-user", "u1", "scaleTest", "-hbInterval", "30"}, "0.0.0.0", "", 10, true, "u1", 0, "172.16.50.100"},
      {{"-user", "u1", "ScaleTest"}, "0.0.0.0", "", 10, false, "", 0, "172.16.50.100"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Uses the non-const data() of std::string, because argv must be char*; words outlives argv
    // here.
    for (auto& w : words) argv.push_back(w.data());
    // parseCmdLineOptions can set ScaleTest and ScaleUser but never clears them, so every case
    // resets them first.
    util::ScaleTest = false;
    util::ScaleUser.Set("");
    auto [utunManual, utunIP] = parseCmdLineOptions(static_cast<int>(argv.size()), argv.data());
    std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(dplane::TlsAddr, c.tlsAddr) << joined;
    EXPECT_EQ(dplane::ClusterName, c.clusterName) << joined;
    EXPECT_EQ(util::HeartbeatIntervalSeconds.load(), c.hb) << joined;
    EXPECT_EQ(util::ScaleTest.load(), c.scale) << joined;
    EXPECT_EQ(util::ScaleUser.Get(), c.scaleUser) << joined;
    EXPECT_EQ(utunManual, c.utunManual) << joined;
    EXPECT_EQ(utunIP, c.utunIP) << joined;
  }
  // Puts back every global that parseCmdLineOptions wrote, so other tests see the defaults.
  util::ScaleTest = false;
  util::ScaleUser.Set("");
  util::HeartbeatIntervalSeconds = 10;
  dplane::TlsAddr = "0.0.0.0";
  dplane::ClusterName = "";
}

using StartUpDeathTest = StartUpTest;

TEST_F(StartUpDeathTest, BadCloudBaseUrlAndBadTunnelAddressExit) {
  // The threadsafe style re-runs the test binary for each death test, so the child does not
  // inherit the threads of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ftp scheme makes ExtractBaseUrl report an error, which ends the process with status 1.
  EXPECT_EXIT(validateAndSetCcpBaseUrl("ftp://cloud.example"), ::testing::ExitedWithCode(1), "");
  // 300 is not a valid IPv4 octet and the text is not IPv6 either, so utunTest ends the process
  // with status 3.
  EXPECT_EXIT(utunTest(1, "172.16.50.300"), ::testing::ExitedWithCode(3), "Illegal tunnel IP address");
  // With utunManual at 0, utunTest returns before checking the address, so it can run in the test
  // process itself.
  utunTest(0, "not an address");  // off: nothing checked
}

// Arenas the allocator holds now, from its own report.
int ArenaCount() {
  char* buf = nullptr;
  size_t len = 0;
  // The report is written to an in-memory stream and then read back as a string.
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  // fclose flushes the stream and sets buf and len; they must not be read before this call.
  std::fclose(f);
  std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  // Each arena appears in the XML report as one "<heap nr=" element.
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  return n;
}

// The check below, run in a fresh process: exits with 0 when it holds.
[[noreturn]] void CheckBoundAllocator() {
  // Clears the variables that would make BoundAllocator leave a bound to the environment, so the
  // call must actually set all three.
  for (const char* v : {"MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"})
    ::unsetenv(v);
  std::string line = BoundAllocator();
  std::fprintf(stderr, "%s\n", line.c_str());
  // Both thresholds are 128 * 1024 = 131072.
  if (line != "Memory allocator: arenas 4; trim threshold 131072; map threshold 131072") std::_Exit(2);
  constexpr int kThreads = 12;
  std::latch ready(kThreads), done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Every thread holds its block until done is released, so all 12 threads are allocating at the
    // same time while the arenas are counted.
    threads.emplace_back([&] {
      void* volatile p = std::malloc(100);
      ready.count_down();
      done.wait();
      std::free(p);
    });
  }
  // Counting begins only after all 12 threads have allocated.
  ready.wait();
  const int arenas = ArenaCount();
  done.count_down();
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "arenas %d\n", arenas);
  // Twelve threads that allocate at once would normally get an arena each; with the bound they
  // share at most 4, and status 3 reports that the bound was exceeded.
  if (arenas < 1 || arenas > kMallocArenas) std::_Exit(3);
  // Held through volatile: the compiler may drop an allocation nothing reads.
  void* volatile first = std::malloc(1 << 20);
  // Freeing a large mapped block would normally raise the map threshold; setting the threshold
  // explicitly switches that adjustment off.
  std::free(first);
  // hblks counts the mapped blocks, so the difference shows whether the second 1 MiB block was
  // mapped on its own.
  const size_t before = ::mallinfo2().hblks;
  void* volatile again = std::malloc(1 << 20);
  const size_t mapped = ::mallinfo2().hblks - before;
  std::free(again);
  std::fprintf(stderr, "mapped blocks %zu\n", mapped);
  // Status 0 if the second block was mapped, 4 if it was not.
  std::_Exit(mapped == 1 ? 0 : 4);
}

// In a fresh process, as the bounds hold for the whole process: threads allocating at once
// share at most kMallocArenas arenas, and a large block freed does not raise the map
// threshold, so the next one is mapped (and given back when freed) too.
TEST(StartUpAllocatorDeathTest, ArenasAndThresholdsAreBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer, mallopt and the arena report do not describe the allocator that is in use.
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckBoundAllocator(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cea
