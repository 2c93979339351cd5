/*
 * Tests the key=value line logger: FormatLine's field layout and quoting, the level filter and
 * macro styles, panic and fatal behaviour, per-place burst limits, message cutting, rate-limited
 * reports of failed file writes, and whole lines under concurrent writers. Capture routes lines to
 * memory for one test and afterwards resets the sink, caller reporting and level, so tests do not
 * leak logger state into each other. ScopedTz does the same for the TZ variable. FullDiskLog sends
 * the day's rotating log file to /dev/full and brings a fake clock that tests advance to drive the
 * failure reports and the next day's recovery.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/rotatelog.h"
#include "util/testutil.h"

namespace util {
namespace {

using std::chrono::system_clock;

// Sets the process's time zone for one test and restores it.
class ScopedTz {
 public:
  // Saves any existing TZ so the destructor can restore it; tzset makes localtime use the new zone
  // at once.
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Separates a TZ that had a value, which is restored, from an unset one, which is unset again.
  bool had_ = false;
};

// Collects the lines the logger writes while it lives.
class Capture {
 public:
  Capture() {
    // Any logging thread may call the sink, so appends happen under mu_; Lines returns a copy
    // taken under the same lock.
    log::InstallSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
    // Caller reporting is on, so captured lines carry the func= and file= fields the tests match.
    log::SetReportCaller(true);
  }
  // Resets to no sink, caller reporting off and level Info whatever the test changed, so the next
  // test starts from the same state.
  ~Capture() {
    log::InstallSink(nullptr);
    log::SetReportCaller(false);
    log::SetLevel(LogLevel::Info);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything after the time field.
std::string Tail(const std::string& line) { return line.substr(line.find("\" ") + 2); }

TEST(LogFormat, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"Running", "msg=Running"},
      {"a-b.c_d/e@f^g+h", "msg=a-b.c_d/e@f^g+h"},
      {"two words", "msg=\"two words\""},
      {"key=value", "msg=\"key=value\""},
      {"say \"hi\" \\ bye", "msg=\"say \\\"hi\\\" \\\\ bye\""},
      {"line\nnext\ttab\r", "msg=\"line\\nnext\\ttab\\r\""},
      {std::string("ctl\x01\x7f", 5), "msg=\"ctl\\x01\\x7f\""},
      {"caf\xc3\xa9", "msg=\"caf\xc3\xa9\""},             // printable UTF-8 stays as it is
      {"bad\xff", "msg=\"bad\\xff\""},                    // invalid UTF-8 byte
      {"nel\xc2\x85", "msg=\"nel\\u0085\""},              // a C1 control
      {"", ""},                                           // empty message: no field
  };
  for (const auto& c : cases) {
    // Empty func and file produce no func= or file= fields; the epoch-zero time is cut off by
    // Tail.
    std::string line = log::FormatLine(LogLevel::Info, c.msg, "", "", system_clock::from_time_t(0));
    // An empty message adds no msg field and no separating blank, so the last case expects exactly
    // "level=info\n".
    std::string want = "level=info" + std::string(c.want.empty() ? "" : " ") + c.want + "\n";
    EXPECT_EQ(Tail(line), want) << c.msg;
  }
}

TEST(LogFormat, TimeLevelCallerFields) {
  auto t = system_clock::from_time_t(1623333787);  // 2021-06-10 14:03:07 UTC
  {
    ScopedTz tz("UTC0");
    // With "UTC0" the time ends in Z; func keeps only the part after the last dot
    // ("util.Store.Save" gives Save) and file only the base name.
    EXPECT_EQ(log::FormatLine(LogLevel::Warning, "x", "util.Store.Save", "/src/agent/util/props.cpp", t),
              "time=\"2021-06-10T14:03:07Z\" level=warning msg=x func=Save file=props.cpp\n");
  }
  {
    ScopedTz tz("XXX-02");  // two hours east of UTC
    // With no message or caller only time and level remain; the added second shows as :08.
    EXPECT_EQ(log::FormatLine(LogLevel::Debug, "", "", "", t + std::chrono::seconds(1)),
              "time=\"2021-06-10T16:03:08+02:00\" level=debug\n");
  }
  {
    // POSIX TZ offsets count west of UTC, so "+05:30" is five and a half hours behind: 14:03:09
    // minus 5:30 gives 08:33:09 with offset -05:30.
    ScopedTz tz("YYY+05:30");
    EXPECT_EQ(log::FormatLine(LogLevel::Trace, "y", "f", "g.cpp", t + std::chrono::seconds(2)),
              "time=\"2021-06-10T08:33:09-05:30\" level=trace msg=y func=f file=g.cpp\n");
  }
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // LogLevel values 0 to 6 run from panic to trace, most severe first.
  for (int l = 0; l <= 6; ++l) EXPECT_EQ(log::LevelName(static_cast<LogLevel>(l)), names[l]);
}

struct Recorder {
  void Method() { LOG_INFO("from a method"); }
};

// LOG_INFO joins its arguments with no separator, LOG_INFOLN with blanks and LOG_INFOF
// printf-style; an error_code prints as its message text.
TEST(Logger, StylesLevelsAndCaller) {
  Capture cap;
  LOG_INFO("Insert message: ", "hello");
  LOG_INFO("Error in PutPostData: ", std::make_error_code(std::errc::timed_out));
  LOG_INFOLN("a", 1, "b");
  LOG_INFOF("n=%d s=%s", 3, "x");
  Recorder{}.Method();
  // Under Error, warning and info are dropped and error passes; under Debug, debug passes and
  // trace does not, so 5 + 1 + 1 = 7 lines arrive.
  log::SetLevel(LogLevel::Error);
  LOG_WARN("dropped");
  LOG_INFO("dropped");
  LOG_ERROR("kept");
  log::SetLevel(LogLevel::Debug);
  LOG_DEBUG("debug passes");
  LOG_TRACE("trace does not");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 7u);
  // A macro in a TEST body reports func=TestBody, the method Google Test wraps the body in.
  EXPECT_EQ(Tail(lines[0]), "level=info msg=\"Insert message: hello\" func=TestBody file=log_test.cpp\n");
  EXPECT_NE(lines[1].find("msg=\"Error in PutPostData: Connection timed out\""), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"a 1 b\""), std::string::npos);
  EXPECT_NE(lines[3].find("msg=\"n=3 s=x\""), std::string::npos);
  EXPECT_NE(lines[4].find("func=Method file=log_test.cpp"), std::string::npos);
  EXPECT_NE(lines[5].find("level=error msg=kept"), std::string::npos);
  EXPECT_NE(lines[6].find("level=debug"), std::string::npos);
}

// The level is checked before the arguments are evaluated: the suppressed debug call never runs
// costly, and the info call runs it once.
TEST(Logger, SuppressedArgumentsAreNotEvaluated) {
  Capture cap;
  log::SetLevel(LogLevel::Info);
  int calls = 0;
  auto costly = [&] { return ++calls; };
  LOG_DEBUGF("%d", costly());
  EXPECT_EQ(calls, 0);
  LOG_INFOF("%d", costly());
  EXPECT_EQ(calls, 1);
}

TEST(Logger, PanicThrowsAfterWriting) {
  Capture cap;
  // LOG_PANIC writes its line first and then throws Panic, so exactly one line is captured.
  EXPECT_THROW(LOG_PANIC("boom"), Panic);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("level=panic msg=boom"), std::string::npos);
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  // "threadsafe" makes Google Test re-run the binary for the child instead of only forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex is matched against the child's standard error, which must hold the fatal line while
  // the exit status is 1.
  EXPECT_EXIT(LOG_FATALF("bad %s", "thing"), ::testing::ExitedWithCode(1), "level=fatal msg=\"bad thing\"");
  // Still ends the process when the level hides the line.
  EXPECT_EXIT(
      {
        log::SetLevel(LogLevel::Panic);
        LOG_FATAL("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// __LINE__ of the next line, the source line of LogFromOnePlace's logging call, which the burst
// summaries quote.
constexpr int kPlaceLine = __LINE__ + 1;
void LogFromOnePlace(int i) { LOG_INFOF("route %d", i); }

// Inside a BurstScope each logging place writes its first 10 lines and counts the rest. When the
// scope ends, each place that lost lines gets a summary "N more lines from line L not logged",
// reported with that place's func and file.
TEST(Logger, BurstScopeLogsAFewLinesPerPlaceAndThenTheirCount) {
  Capture cap;
  LogFromOnePlace(0);  // no scope: written
  {
    log::BurstScope burst;
    for (int i = 1; i <= 25; ++i) {
      LogFromOnePlace(i);
      // These error lines come from another place with its own count, so all three pass.
      if (i <= 3) LOG_ERROR("bad element ", i);
    }
    {
      // Limit 1 with its own counts: route 100 is written although the outer scope has spent this
      // place's 10, and route 101 goes into the inner summary.
      log::BurstScope inner(1);
      LogFromOnePlace(100);
      LogFromOnePlace(101);
    }
  }
  LogFromOnePlace(200);
  std::vector<std::string> got;
  for (const auto& l : cap.Lines()) got.push_back(Tail(l));
  const std::string at = " func=LogFromOnePlace file=log_test.cpp\n";
  std::vector<std::string> want = {"level=info msg=\"route 0\"" + at};
  for (int i = 1; i <= 10; ++i) {
    want.push_back("level=info msg=\"route " + std::to_string(i) + "\"" + at);
    if (i <= 3) want.push_back("level=error msg=\"bad element " + std::to_string(i) + "\" func=TestBody file=log_test.cpp\n");
  }
  const int line = kPlaceLine;
  want.push_back("level=info msg=\"route 100\"" + at);
  // The inner scope ends first and reports 1 line; the outer then reports 25 - 10 = 15.
  want.push_back("level=info msg=\"1 more lines from line " + std::to_string(line) + " not logged\"" + at);
  want.push_back("level=info msg=\"15 more lines from line " + std::to_string(line) + " not logged\"" + at);
  // Outside any scope, lines are no longer limited.
  want.push_back("level=info msg=\"route 200\"" + at);
  EXPECT_EQ(got, want);
}

TEST(Logger, OverlongMessagesAreCut) {
  Capture cap;
  std::string big(100000, 'x');
  // The character's two bytes sit at kMaxLogMessage - 1 and kMaxLogMessage, so a cut at the limit
  // would split it; the expected trailing x shows the cut backs off to the last whole character.
  big.replace(log::kMaxLogMessage - 1, 2, "\xc3\xa9");  // a two-byte character across the cut
  LOG_INFO(big);
  ASSERT_EQ(cap.Lines().size(), 1u);
  std::string l = cap.Lines()[0];
  // Bounds the whole line: the cut message plus the byte-count suffix and the time, level and
  // caller fields.
  EXPECT_LT(l.size(), log::kMaxLogMessage + 200);
  EXPECT_NE(l.find(std::string(100, 'x') + "... (100000 bytes)\""), std::string::npos);
  EXPECT_EQ(log::CutForLog("short"), "short");
  // A limit of 2 would split the two-byte character after h, so only h stays; 6 is the input's
  // full byte count.
  EXPECT_EQ(log::CutForLog("h\xc3\xa9llo", 2), "h... (6 bytes)");
}

// A log file on a full disk: every write fails with "No space left on device".
class FullDiskLog {
 public:
  // The link has the day's file name under the base path, and the fake clock is at that day before
  // Open runs, so the writer's file is /dev/full and every write fails.
  explicit FullDiskLog(system_clock::time_point day) : clock_(day) {
    std::tm tm{};
    std::time_t t = system_clock::to_time_t(day);
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "/cea_%Y%m%d.log", &tm);
    ok_ = ::symlink("/dev/full", (dir_.path() + name).c_str()) == 0;
    RotateOptions o;
    o.basePath = dir_.path() + "/cea";
    w_ = std::make_unique<RotatingWriter>(o);
    // ok_ stays false if the link or Open failed; tests assert it before relying on the failure
    // path.
    ok_ = ok_ && w_->Open().empty();
    log::InstallFileWriter(w_.get());
  }
  // The writer is uninstalled before the members, w_ among them, are destroyed, so no later log
  // call reaches a freed writer.
  ~FullDiskLog() { log::InstallFileWriter(nullptr); }
  bool ok() const { return ok_; }
  testing::FakeClock& clock() { return clock_; }

 private:
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<RotatingWriter> w_;
  bool ok_ = false;
};

// Splits on '\n' with no trailing empty element: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < s.size();) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

// Each of the first kWriteFailuresShown failures is reported on standard error. Reports then pause
// until kWriteFailureReportEvery has passed, when one line gives the entries lost since the last
// report. Once writes work again, a final line counts those lost after it.
TEST(Logger, FailedFileWritesReachStandardErrorRateLimited) {
  using namespace std::chrono_literals;
  FullDiskLog full(testing::LocalTime(2021, 6, 10, 9, 0, 0));
  ASSERT_TRUE(full.ok());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) LOG_INFO("entry");
  // One second short of the period, this entry fails silently; the next second completes the
  // period, and the entry after it brings the periodic report.
  full.clock().Advance(log::kWriteFailureReportEvery - 1s);
  LOG_INFO("entry");
  full.clock().Advance(1s);
  LOG_INFO("entry");
  // These three failures come after the periodic report and are counted in the recovery line.
  for (int i = 0; i < 3; ++i) LOG_INFO("entry");
  full.clock().Advance(24h);  // the next day's file is an ordinary one
  LOG_INFO("entry");
  std::vector<std::string> err = SplitLines(::testing::internal::GetCapturedStderr());
  // The shown failures, one periodic report and one recovery line.
  ASSERT_EQ(err.size(), static_cast<size_t>(log::kWriteFailuresShown) + 2) << ::testing::PrintToString(err);
  for (int i = 0; i < log::kWriteFailuresShown; ++i)
    EXPECT_EQ(err[i].rfind("Failed to write to log, write ", 0), 0u) << err[i];
  EXPECT_NE(err[0].find("No space left on device"), std::string::npos) << err[0];
  EXPECT_NE(err[log::kWriteFailuresShown].find("(997 entries lost since the last report)"), std::string::npos)
      << err[log::kWriteFailuresShown];
  EXPECT_EQ(err.back(), "Log writes work again; 3 more entries were lost");
}

// A fatal entry the file cannot take still reaches standard error before the exit with status 1.
TEST(LoggerDeathTest, FatalEntryTheFileRefusesGoesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FullDiskLog full(testing::LocalTime(2021, 6, 10, 9, 0, 0));
        LOG_FATAL("data folder full");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"data folder full\"");
}

// Lines from many threads reach the file whole and all of them arrive.
TEST(Logger, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  RotateOptions opts;
  opts.basePath = dir.path() + "/cea";
  // A 1 GiB rotation size keeps all 1200 lines in one file, so CurrentPath holds every line.
  opts.rotationSize = 1 << 30;
  RotatingWriter w(opts);
  ASSERT_EQ(w.Open(), "");
  log::InstallFileWriter(&w);
  log::SetReportCaller(true);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG_INFOF("thread %d line %d with some padding text", t, i);
    });
  for (auto& t : ts) t.join();
  // The writer is uninstalled while w is still alive.
  log::InstallFileWriter(nullptr);
  log::SetReportCaller(false);
  std::string data = testing::ReadFile(w.CurrentPath());
  size_t count = 0, pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // Every line must end in a line feed; a torn last line fails here.
    ASSERT_NE(nl, std::string::npos);
    std::string line = data.substr(pos, nl - pos);
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
    EXPECT_NE(line.find("\" level=info msg=\"thread "), std::string::npos) << line;
    // The lambda's func is "operator()", which is quoted, unlike the plain names in other tests.
    EXPECT_NE(line.find(" with some padding text\" func=\"operator()\" file=log_test.cpp"), std::string::npos) << line;
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace util
