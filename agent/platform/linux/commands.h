// Runs an external program with an argument list (never a shell) and a time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// What is kept of each of a program's two output streams. The programs run here print a few
// lines; the rest is read and dropped so that the program never blocks on a full pipe.
inline constexpr size_t kCommandOutputLimit = 1 << 20;

struct CommandResult {
  std::string out;    // standard output, its first kCommandOutputLimit bytes
  std::string err;    // standard error, its first kCommandOutputLimit bytes
  std::string error;  // empty on success: started, exited 0 within the time-out, output whole
};

// prog is looked up in PATH. On time-out the program is killed and reaped. Standard output
// longer than kCommandOutputLimit is an error, as callers parse it whole; a longer standard
// error is only cut.
CommandResult RunCommand(const std::string& prog, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout);

}  // namespace platform
