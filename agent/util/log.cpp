#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/clock.h"
#include "util/rotatelog.h"

namespace util::log {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::atomic<bool> g_reportCaller{false};

namespace {

std::mutex g_mu;
Sink g_sink;                          // guarded by g_mu
util::RotatingWriter* g_file = nullptr;  // guarded by g_mu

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
  AppendLine(line, l, msg, caller && func ? func : "", caller && file ? file : "", util::Now());
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_file || g_sink) {
      bool ok = true;
      if (g_file) {
        if (std::string err = g_file->Write(line); !err.empty()) {
          // The entry is lost for both outputs; logging goes on.
          std::fprintf(stderr, "Failed to write to log, %s\n", err.c_str());
          ok = false;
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
