#include "cea/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "dplane/redirect.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "util/log.h"
#include "util/props.h"

namespace cea {

namespace {

// The handler only writes the signal number here; the signal thread does the work.
int g_sigPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_sigPipe[1], &c, 1);
  errno = saved;
}

// One per process: waits for the first signal, cleans up and ends the process.
void handleSignals() {
  char c = 0;
  while (::read(g_sigPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  LOG_INFO("Signal received, cleaning up");
  CleanupOnSignal();
  LOG_INFO("Cleanup Done in signal handler");
  // Threads still running may use what static destructors would free.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void CleanupOnSignal() {
  try {
    if (dplane::SaaSredirectionEnabled.load()) dplane::RedirectSaaSTraffic(0, 0);
    dplane::CleanupDplaneAll();
    if (dplane::OsTun()) dplane::DeleteTunTap();
  } catch (const std::exception& e) {
    LOG_ERRORF("%s() - Recovered from Panic %v", "CleanupOnSignal", e.what());
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  util::SetAppProperty("signalHdlrTime", std::to_string(now.count()));
}

void StartSignalHandling() {
  if (g_sigPipe[0] >= 0) return;
  if (::pipe2(g_sigPipe, O_CLOEXEC) != 0) {
    LOG_FATAL("signal pipe: ", std::strerror(errno));
  }
  // A burst of signals must never block the handler.
  ::fcntl(g_sigPipe[1], F_SETFL, O_NONBLOCK);
  // The thread ends the process itself and uses nothing that static destructors free.
  std::thread(handleSignals).detach();
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace cea
