/*
 * Turns util::RunCaptured's raw outcome into a CommandResult whose error field holds one readable
 * reason.
 */
#include "platform/linux/commands.h"

#include <sys/wait.h>

#include <cstring>

#include "util/command.h"

namespace platform {

CommandResult RunCommand(const std::string& prog, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  util::CapturedRun run = util::RunCaptured(prog, args, kCommandOutputLimit, timeout);
  CommandResult r;
  // A non-null startStep means the program never ran; a "pipe" step names no program, and any
  // other step is reported as an exec failure.
  if (run.startStep) {
    r.error = std::string(run.startStep) == "pipe" ? std::string("pipe: ") + std::strerror(run.startErrno)
                                                   : "exec " + prog + ": " + std::strerror(run.startErrno);
    return r;
  }
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  // The checks run in this order, so a program killed for its time-out reports the time-out, not
  // the signal. Output is kept even when error is set.
  if (run.timedOut) {
    r.error = prog + ": timed out after " + std::to_string(timeout.count()) + " ms";
  } else if (WIFSIGNALED(run.status)) {
    r.error = prog + ": " + strsignal(WTERMSIG(run.status));
  } else if (WEXITSTATUS(run.status) != 0) {
    r.error = prog + ": exit status " + std::to_string(WEXITSTATUS(run.status));
  } else if (run.outCut) {
    r.error = prog + ": output longer than " + std::to_string(kCommandOutputLimit) + " bytes";
  }
  return r;
}

}  // namespace platform
