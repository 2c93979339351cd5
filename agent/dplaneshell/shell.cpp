// Start of the shell and the agent's signal handling.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "dplane/redirect.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "dplaneshell/server.h"
#include "util/log.h"
#include "util/oshooks.h"
#include "util/props.h"
#include "util/waitgroup.h"

namespace dplaneshell {

namespace {

// The handler only writes the signal number here; the signal thread does the work.
int g_sigPipe[2] = {-1, -1};
std::once_flag g_armed;

// The agent's shell server, alive until the process ends (the signal thread closes it).
std::mutex g_serverMu;
Server* g_server = nullptr;

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_sigPipe[1], &c, 1);
  errno = saved;
}

// Ends the process at once: other threads may still use what static destructors would free.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Body of the signal thread, one per process.
void signalThread() {
  handleSignals();
  {
    std::lock_guard<std::mutex> l(g_serverMu);
    if (g_server) g_server->Close();
  }
  Exit(0);
}

}  // namespace

void ArmSignals() {
  std::call_once(g_armed, [] {
    if (::pipe2(g_sigPipe, O_CLOEXEC) != 0) LOG_FATAL("signal pipe: ", std::strerror(errno));
    // A burst of signals must never block the handler; later ones are simply not read.
    ::fcntl(g_sigPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void CleanupOnSignal() {
  // A fault in one step is logged and the next step still runs.
  auto recovering = [](auto step) {
    try {
      step();
    } catch (const std::exception& e) {
      LOG_ERRORF("%s() - Recovered from Panic %v", "CleanupOnSignal", e.what());
      LOG_INFO("Execution resumed.");
    }
  };
  recovering([] {
    // However redirection was switched on (registration reply, shell, closest edge), its
    // routes must not outlive the agent.
    if (dplane::SaaSredirectionEnabled.load() || dplane::RedirectAllTraffic()) dplane::RedirectSaaSTraffic(0, 0);
    dplane::CleanupDplaneAll();
    if (dplane::OsTun()) dplane::DeleteTunTap();
  });
  // Nor must IPv6 switched off for the sessions. Before the hooks are bound no registration
  // has run, and what an earlier run switched off was switched back on at start.
  recovering([] {
    if (util::OsHooksBound()) util::RestoreV6();
  });
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  util::SetAppProperties({util::KvPair{"signalHdlrTime", std::to_string(now.count())}});
}

void handleSignals() {
  ArmSignals();
  char c = 0;
  while (::read(g_sigPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  LOG_INFO("Signal received, cleaning up");
  CleanupOnSignal();
  LOG_INFO("Cleanup Done in signal handler");
}

void runServer(util::WaitGroup& wg) {
  Server* s = new Server();  // lives as long as the process: the signal thread may close it
  s->Port = kShellPort;
  {
    std::lock_guard<std::mutex> l(g_serverMu);
    g_server = s;
  }
  std::thread(signalThread).detach();  // ends the process itself
  std::string err;
  try {
    err = s->Start();
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    s->Close();
    try {
      LOG_PANIC(err);
    } catch (const util::Panic&) {
    }
    Exit(2);
  }
  wg.Done();
  s->Close();
}

void InitializeRpcServer(util::WaitGroup& wg) {
  LOG_INFO("starting server");
  LOG_INFOF("will listen on port %d\n", kShellPort);
  // Armed before returning, so a signal from now on waits for the signal thread.
  ArmSignals();
  wg.Add(1);
  std::thread([&wg] { runServer(wg); }).detach();  // the agent's wait group outlives it
}

}  // namespace dplaneshell
