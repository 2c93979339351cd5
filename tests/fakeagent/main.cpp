// cea-fakeagent: the fake agent as a process, for end-to-end tests of the client.
//   cea-fakeagent [--port N] [--logged-in] [--tunnels N] [--routes N] [--message TEXT]... [--log-requests]
// Prints "listening http://127.0.0.1:<port>" on one line once it serves, and with --log-requests
// "request <METHOD> <path>" for every request as it arrives; ends on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_agent.h"

// SIGINT and SIGTERM are blocked before FakeAgent starts any thread, so every thread inherits the
// mask. The signals stay pending until sigwait takes them on the main thread, which then runs
// stop.
int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  fakeagent::FakeAgent agent;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the usage message.
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      // atoi gives 0 for text that is not a number, which makes start pick any free port.
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--logged-in") {
      // Marks a session as attached, so a POST to /oper/preferences may not change the login URL,
      // and fills the status with a logged-in, connected, heartbeat-ok state.
      agent.setLoggedIn(true);
      fakeagent::Status s = agent.status();
      s.loginState = "Login";
      s.connectivityState = "Connected";
      s.heartbeatok = true;
      s.loginUserName = "user@example.com";
      s.loginEventTime = "Mon, 02 Jan 2006 15:04:05 UTC";
      agent.setStatus(s);
    } else if (arg == "--tunnels" && hasValue) {
      std::vector<fakeagent::Tunnel> tunnels;
      for (int t = 0, n = std::atoi(argv[++i]); t < n; ++t) {
        // Tunnel t+1 goes to 198.51.100.<t+1>:4789. Odd instances are encrypted, and the counters
        // scale with the instance: instance 2 has 2000 bytes and 20 packets sent.
        tunnels.push_back({t + 1, "198.51.100." + std::to_string(t + 1) + ":4789", t % 2 == 0, "Green",
                           std::uint64_t(1000 * (t + 1)), std::uint64_t(10 * (t + 1)), std::uint64_t(500 * (t + 1)),
                           std::uint64_t(5 * (t + 1)), "edge-" + std::to_string(t + 1)});
      }
      agent.setTunnels(tunnels);
    } else if (arg == "--routes" && hasValue) {
      std::vector<fakeagent::OverlayRoute> routes;
      for (int r = 0, n = std::atoi(argv[++i]); r < n; ++r) {
        // Route r covers 10.<r>.0.0/16, and every route names tunnel "1".
        routes.push_back({"10." + std::to_string(r) + ".0.0/16", "198.51.100.1", "1", "edge-1"});
      }
      agent.setOverlayRoutes(routes);
    } else if (arg == "--message" && hasValue) {
      agent.addMessage(argv[++i]);
    } else if (arg == "--log-requests") {
      agent.setRequestObserver([](const fakeagent::Request& r) {
        std::printf("request %s %s\n", r.method.c_str(), r.path.c_str());
        std::fflush(stdout);
      });
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--logged-in] [--tunnels N] [--routes N] [--message TEXT]... "
                   "[--log-requests]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!agent.start(port)) {
    // errno still holds the failure from the socket call inside start.
    std::fprintf(stderr, "cea-fakeagent: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("listening %s\n", agent.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  agent.stop();
  return 0;
}
