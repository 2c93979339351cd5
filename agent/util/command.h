// Runs a program with an argument list (never a shell) and captures its two output streams,
// for the command helpers of util and of the platform layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace util {

inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct CapturedRun {
  std::string out;  // standard output, its first `limit` bytes
  std::string err;  // standard error, its first `limit` bytes
  bool outCut = false;
  bool timedOut = false;  // killed at the time-out
  int status = 0;         // as waitpid gives it, once the program ran
  // The program did not start: the step that failed ("pipe" or "exec") and its error number.
  const char* startStep = nullptr;
  int startErrno = 0;
};

// prog is looked up in PATH and reads /dev/null. What a stream writes past `limit` bytes is read
// and dropped, so the program never blocks on a full pipe. The program is killed at the time-out,
// unless that is kNoTimeout; it is always reaped.
CapturedRun RunCaptured(const std::string& prog, const std::vector<std::string>& args, size_t limit,
                        std::chrono::milliseconds timeout);

}  // namespace util
