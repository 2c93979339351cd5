// Runs an external program with an argument list (never a shell) and a time-out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct CommandResult {
  std::string out;    // standard output
  std::string err;    // standard error
  std::string error;  // empty on success: started, exited 0 within the time-out
};

// prog is looked up in PATH. On time-out the program is killed and reaped.
CommandResult RunCommand(const std::string& prog, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout);

}  // namespace platform
