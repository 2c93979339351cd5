// The agent's one process-wide levelled logger.
//
// Use the macros: LOG_<LEVEL>F for format style, LOG_<LEVEL> for print style and
// LOG_<LEVEL>LN for line style, with LEVEL one of PANIC FATAL ERROR WARN INFO DEBUG TRACE:
//   LOG_INFOF("cCP-Arg=%s, last-cCP=%s", arg, last);
//   LOG_ERROR("Error in PutPostData: ", err);
// The arguments are not evaluated when the level is suppressed, so a call below the
// current level costs one relaxed atomic load. The caller's function and file come
// from __func__ and __FILE__. A FATAL entry ends the process with status 1 once
// written; a PANIC entry throws util::Panic once written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fmt.h"

namespace util {

enum class LogLevel : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Raised by a panic-level entry.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where text cut at `at` (below s.size()) ends on a whole character: the largest position at or
// below `at` that is not inside a UTF-8 character.
inline size_t CharacterStart(std::string_view s, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

namespace log {

extern std::atomic<int> g_level;

inline bool Enabled(LogLevel l) { return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed); }
void SetLevel(LogLevel l);
LogLevel GetLevel();

// For lines an outsider can provoke at will: whether the nth occurrence (from 1) of one kind
// is logged: the first few, then every 1000th.
inline bool LogThisOne(uint64_t n) { return n <= 5 || n % 1000 == 0; }
// The same, counting this occurrence in n.
inline bool LogThisOne(std::atomic<uint64_t>& n) { return LogThisOne(n.fetch_add(1) + 1); }
std::string_view LevelName(LogLevel l);

// One line in the log's key=value form, with its line feed.
std::string FormatLine(LogLevel l, std::string_view msg, std::string_view func, std::string_view file,
                       std::chrono::system_clock::time_point when);

// Longest dump or quoted outside text a log line shows (bodies, configurations, decoded
// messages); the rest is cut by CutForLog.
inline constexpr size_t kMaxLoggedText = 4096;
// Longest message of any line; longer ones are cut by Write.
inline constexpr size_t kMaxLogMessage = 16384;
// s when it fits max bytes; else its first whole characters up to max bytes, "..." and the
// length of the whole, so a configuration of megabytes costs a line of a few KiB. A cut text is
// masked first (secrets.h), so a secret across the cut does not show in part.
std::string CutForLog(std::string_view s, size_t max = kMaxLoggedText);

// Caller reporting (the "func" and "file" fields); off until the logger is set up.
void SetReportCaller(bool on);

// Where lines go besides standard output once the logger is set up (the rotating file).
// Until a sink is installed, lines go to standard error only.
using Sink = std::function<void(std::string_view line)>;
void InstallSink(Sink sink);

// Writes one entry (under the logger's lock: the rotating file, the sink, then standard
// output), the registered secrets masked (secrets.h). A fatal entry then ends the process with status 1; a panic entry throws Panic.
// An entry the file does not take is lost; standard error is told of the first
// kWriteFailuresShown failures in a row and then once per kWriteFailureReportEvery with the
// count, so a full disk does not turn every entry into a line there. A fatal entry the file
// does not take goes to standard error whole.
void Write(LogLevel l, std::string_view msg, const char* func, const char* file);
inline constexpr int kWriteFailuresShown = 5;
inline constexpr std::chrono::seconds kWriteFailureReportEvery{60};

// A fatal entry ends the process with status 1 even when the level suppresses the line;
// a panic entry always raises Panic.
[[noreturn]] void Fatal(std::string_view msg, const char* func, const char* file);
[[noreturn]] void PanicEntry(std::string_view msg, const char* func, const char* file);

// While one lives on a thread, each place that logs (source file and line) writes its first
// perPlace lines on that thread; later ones are neither formatted nor written but counted,
// and the scope's end logs one line per such place with the count (at that place's level,
// with its function and file). Applying one configuration of 100,000 elements thus logs a
// few lines per kind instead of a few per element. Fatal and panic entries always pass.
// Scopes nest; a place's count belongs to the innermost scope.
class BurstScope {
 public:
  explicit BurstScope(size_t perPlace = kBurstLinesPerPlace);
  ~BurstScope();
  BurstScope(const BurstScope&) = delete;
  BurstScope& operator=(const BurstScope&) = delete;

  static constexpr size_t kBurstLinesPerPlace = 10;
  // Whether the entry of one place goes out (counts it either way).
  bool Admit(LogLevel l, const char* func, const char* file, int line);

 private:
  struct Place {
    LogLevel level;
    const char* func;
    size_t seen = 0;
  };
  size_t perPlace_;
  BurstScope* outer_;
  std::vector<std::pair<std::pair<const char*, int>, Place>> places_;  // few: a linear scan
};

namespace detail {
extern thread_local BurstScope* t_burst;
}
inline bool Admit(LogLevel l, const char* func, const char* file, int line) {
  BurstScope* b = detail::t_burst;
  return b == nullptr || static_cast<int>(l) <= static_cast<int>(LogLevel::Fatal) || b->Admit(l, func, file, line);
}

}  // namespace log

class RotatingWriter;
namespace log {
// Sends every later entry to w (owned by the caller, alive until exit) before standard output;
// nullptr goes back to standard error only. initLogger installs the agent's writer.
void InstallFileWriter(RotatingWriter* w);
}  // namespace log

// Creates the log directory <app data dir>/log (mode 0755) and sets util::LogDir; ends the
// process with status 1 when it cannot.
void createLogDir();
// Sets up the process-wide logger: log directory, rotating file "cea_%Y%m%d.log" with the link
// "cea", output to the file and then standard output, level info. Called once at start-up.
void initLogger();
}  // namespace util

#define CEA_LOG_AT(lvl, how, ...)                                                                    \
  do {                                                                                               \
    if (::util::log::Enabled(lvl) && ::util::log::Admit(lvl, __func__, __FILE__, __LINE__))          \
      ::util::log::Write(lvl, ::util::how(__VA_ARGS__), __func__, __FILE__);                         \
  } while (0)

#define CEA_LOG_FATAL_AT(how, ...) ::util::log::Fatal(::util::how(__VA_ARGS__), __func__, __FILE__)
#define CEA_LOG_PANIC_AT(how, ...) ::util::log::PanicEntry(::util::how(__VA_ARGS__), __func__, __FILE__)

#define LOG_PANICF(...) CEA_LOG_PANIC_AT(Sprintf, __VA_ARGS__)
#define LOG_FATALF(...) CEA_LOG_FATAL_AT(Sprintf, __VA_ARGS__)
#define LOG_ERRORF(...) CEA_LOG_AT(::util::LogLevel::Error, Sprintf, __VA_ARGS__)
#define LOG_WARNF(...) CEA_LOG_AT(::util::LogLevel::Warning, Sprintf, __VA_ARGS__)
#define LOG_INFOF(...) CEA_LOG_AT(::util::LogLevel::Info, Sprintf, __VA_ARGS__)
#define LOG_DEBUGF(...) CEA_LOG_AT(::util::LogLevel::Debug, Sprintf, __VA_ARGS__)
#define LOG_TRACEF(...) CEA_LOG_AT(::util::LogLevel::Trace, Sprintf, __VA_ARGS__)

#define LOG_PANIC(...) CEA_LOG_PANIC_AT(Sprint, __VA_ARGS__)
#define LOG_FATAL(...) CEA_LOG_FATAL_AT(Sprint, __VA_ARGS__)
#define LOG_ERROR(...) CEA_LOG_AT(::util::LogLevel::Error, Sprint, __VA_ARGS__)
#define LOG_WARN(...) CEA_LOG_AT(::util::LogLevel::Warning, Sprint, __VA_ARGS__)
#define LOG_INFO(...) CEA_LOG_AT(::util::LogLevel::Info, Sprint, __VA_ARGS__)
#define LOG_DEBUG(...) CEA_LOG_AT(::util::LogLevel::Debug, Sprint, __VA_ARGS__)
#define LOG_TRACE(...) CEA_LOG_AT(::util::LogLevel::Trace, Sprint, __VA_ARGS__)

#define LOG_PANICLN(...) CEA_LOG_PANIC_AT(Sprintln, __VA_ARGS__)
#define LOG_FATALLN(...) CEA_LOG_FATAL_AT(Sprintln, __VA_ARGS__)
#define LOG_ERRORLN(...) CEA_LOG_AT(::util::LogLevel::Error, Sprintln, __VA_ARGS__)
#define LOG_WARNLN(...) CEA_LOG_AT(::util::LogLevel::Warning, Sprintln, __VA_ARGS__)
#define LOG_INFOLN(...) CEA_LOG_AT(::util::LogLevel::Info, Sprintln, __VA_ARGS__)
#define LOG_DEBUGLN(...) CEA_LOG_AT(::util::LogLevel::Debug, Sprintln, __VA_ARGS__)
#define LOG_TRACELN(...) CEA_LOG_AT(::util::LogLevel::Trace, Sprintln, __VA_ARGS__)
