#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/clock.h"
#include "util/rotatelog.h"
#include "util/secrets.h"

namespace util::log {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::atomic<bool> g_reportCaller{false};

namespace {

std::mutex g_mu;
Sink g_sink;                          // guarded by g_mu
util::RotatingWriter* g_file = nullptr;  // guarded by g_mu

// Failed file writes since the last one that worked, and how many of them standard error has
// not been told of; guarded by g_mu.
struct WriteFailures {
  uint64_t inARow = 0;
  uint64_t unreported = 0;
  std::chrono::system_clock::time_point lastReport{};
} g_failures;

void NoteWriteFailure(const std::string& err, std::chrono::system_clock::time_point now) {
  ++g_failures.inARow;
  if (g_failures.inARow <= static_cast<uint64_t>(kWriteFailuresShown)) {
    std::fprintf(stderr, "Failed to write to log, %s\n", err.c_str());
    g_failures.lastReport = now;
    return;
  }
  ++g_failures.unreported;
  if (now - g_failures.lastReport < kWriteFailureReportEvery) return;
  std::fprintf(stderr, "Failed to write to log, %s (%llu entries lost since the last report)\n", err.c_str(),
               static_cast<unsigned long long>(g_failures.unreported));
  g_failures.unreported = 0;
  g_failures.lastReport = now;
}

void NoteWriteSuccess() {
  if (g_failures.inARow == 0) return;
  if (g_failures.unreported > 0)
    std::fprintf(stderr, "Log writes work again; %llu more entries were lost\n",
                 static_cast<unsigned long long>(g_failures.unreported));
  g_failures = WriteFailures{};
}

bool IsBare(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (IsBare(value)) out += value;
  else AppendQuoted(out, value);
}

const std::string& Rfc3339(std::chrono::system_clock::time_point when) {
  // Every line needs the time; converting once per second per thread keeps localtime_r
  // (and its zone lock) off the hot path.
  thread_local std::time_t cachedT = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t == cachedT) return cached;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    s += 'Z';
  } else {
    char z[40];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    s += z;
  }
  cachedT = t;
  cached = std::move(s);
  return cached;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view LastDotPart(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string CutForLog(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Masked before the cut, so that a secret across it does not show in part.
  bool cut = false;
  std::string head = SecretSafeHead(s, max, &cut);
  if (!cut) return head;
  return head + "... (" + std::to_string(s.size()) + " bytes)";
}

void SetLevel(LogLevel l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
LogLevel GetLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

namespace {
void AppendLine(std::string& out, LogLevel l, std::string_view msg, std::string_view func, std::string_view file,
                std::chrono::system_clock::time_point when) {
  out += "time=\"";
  out += Rfc3339(when);
  out += '"';
  AppendField(out, "level", LevelName(l));
  AppendField(out, "msg", msg);
  AppendField(out, "func", LastDotPart(func));
  AppendField(out, "file", BaseName(file));
  out += '\n';
}
}  // namespace

std::string FormatLine(LogLevel l, std::string_view msg, std::string_view func, std::string_view file,
                       std::chrono::system_clock::time_point when) {
  std::string out;
  AppendLine(out, l, msg, func, file, when);
  return out;
}

void InstallSink(Sink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

void InstallFileWriter(util::RotatingWriter* w) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_file = w;
}

void SetReportCaller(bool on) { g_reportCaller.store(on, std::memory_order_relaxed); }

void Write(LogLevel l, std::string_view msg, const char* func, const char* file) {
  bool caller = g_reportCaller.load(std::memory_order_relaxed);
  // Each thread formats into its own buffer, which keeps its capacity from line to line.
  thread_local std::string line;
  line.clear();
  const auto now = util::Now();
  // The agent's own secrets never leave in a line, whatever text carried them in. Long texts
  // from outside that were not cut where they were logged are cut here.
  std::string shown;
  if (msg.size() > kMaxLogMessage) {
    shown = CutForLog(msg, kMaxLogMessage);
    msg = shown;
  } else if (MaskRegisteredSecrets(msg, shown)) {
    msg = shown;
  }
  AppendLine(line, l, msg, caller && func ? func : "", caller && file ? file : "", now);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_file || g_sink) {
      bool ok = true;
      if (g_file) {
        if (std::string err = g_file->Write(line); !err.empty()) {
          // The entry is lost for both outputs; logging goes on.
          NoteWriteFailure(err, now);
          // The reason the agent ends must reach someone.
          if (l == LogLevel::Fatal) std::fwrite(line.data(), 1, line.size(), stderr);
          ok = false;
        } else {
          NoteWriteSuccess();
        }
      }
      if (ok) {
        if (g_sink) g_sink(line);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (l == LogLevel::Fatal) {
    // No static destructors: other threads may still be using what they would tear down.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (l == LogLevel::Panic) throw Panic(std::string(msg));
}

namespace detail {
thread_local BurstScope* t_burst = nullptr;
}

BurstScope::BurstScope(size_t perPlace) : perPlace_(perPlace), outer_(detail::t_burst) { detail::t_burst = this; }

BurstScope::~BurstScope() {
  detail::t_burst = outer_;
  for (const auto& [where, p] : places_) {
    if (p.seen <= perPlace_ || !Enabled(p.level)) continue;
    Write(p.level, Sprintf("%d more lines from line %d not logged", p.seen - perPlace_, where.second), p.func,
          where.first);
  }
}

bool BurstScope::Admit(LogLevel l, const char* func, const char* file, int line) {
  for (auto& [where, p] : places_) {
    if (where.first == file && where.second == line) return ++p.seen <= perPlace_;
  }
  places_.push_back({{file, line}, Place{l, func, 1}});
  return perPlace_ >= 1;
}

void Fatal(std::string_view msg, const char* func, const char* file) {
  if (Enabled(LogLevel::Fatal)) Write(LogLevel::Fatal, msg, func, file);
  std::fflush(nullptr);
  std::_Exit(1);
}

void PanicEntry(std::string_view msg, const char* func, const char* file) {
  if (Enabled(LogLevel::Panic)) Write(LogLevel::Panic, msg, func, file);
  throw Panic(std::string(msg));
}

}  // namespace util::log
