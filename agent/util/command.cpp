/*
 * Runs a program found through PATH with stdin from /dev/null, capturing stdout and stderr through
 * close-on-exec pipes and keeping at most limit bytes of each. A start failure returns at once
 * with the failing step and its errno. Otherwise both pipes are polled until both close or the
 * deadline passes. On time-out the child is killed, and after a successful spawn it is always
 * reaped, so status holds its wait status.
 */
#include "util/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace util {

CapturedRun RunCaptured(const std::string& prog, const std::vector<std::string>& args, size_t limit,
                        std::chrono::milliseconds timeout) {
  CapturedRun r;
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    r.startStep = "pipe";
    r.startErrno = errno;
    return r;
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    r.startStep = "pipe";
    r.startErrno = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    r.startStep = "exec";
    r.startErrno = rc;
    return r;
  }
  // Both pipes are drained together, so a program that fills one of them never blocks.
  const bool bounded = timeout != kNoTimeout;
  auto deadline = bounded ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int waitMs = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    int n = ::poll(fds, 2, waitMs);
    // On EINTR the loop retries with a freshly computed time left. Any other poll error stops
    // reading, and the child is then waited for without a kill.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& kept = i == 0 ? r.out : r.err;
      // Reading goes on past the limit so the child never blocks, but extra bytes are discarded.
      // For example, limit 10 with 4 bytes kept and 8 read keeps 6 more. Only the stdout cut is
      // recorded.
      size_t take = std::min(static_cast<size_t>(got), limit - kept.size());
      if (i == 0 && take < static_cast<size_t>(got)) r.outCut = true;
      kept.append(buf, take);
    }
  }
  // The kill comes before waitpid; otherwise a child that never exits would block the wait.
  if (r.timedOut) ::kill(pid, SIGKILL);
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace util
