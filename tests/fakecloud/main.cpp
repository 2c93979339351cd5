// The fake cloud platform as a program, for shell and end-to-end tests of the real agent.
// See README.md.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "fakecloud.h"

namespace {

// Printed to stderr both for an unknown flag and for a flag missing its value.
void Usage() {
  std::cerr << "usage: fakecloud [--listen ADDR]... [--port N] [--name DNS]... [--ip ADDR]... [--plain]\n"
               "                 [--ca-out FILE] [--admin-port N] [--record FILE] [--callback URL]\n"
               "                 [--node-id N] [--tep-ip ADDR] [--tls-servers LIST]\n";
}

}  // namespace

int main(int argc, char** argv) {
  fakecloud::Options opts;
  // The default lists are cleared so that repeated flags replace them instead of adding to them;
  // the defaults are restored below only for lists still empty.
  opts.addresses.clear();
  opts.dnsNames.clear();
  opts.ips.clear();
  std::string caOut;
  uint16_t adminPort = 0;
  fakecloud::Identity id;
  fakecloud::RegisterReply reg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current flag and advances i past it. If there is none, the
    // program prints the usage and exits with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      opts.addresses.push_back(next());
    } else if (a == "--port") {
      opts.port = static_cast<uint16_t>(std::stoi(next()));
    } else if (a == "--name") {
      opts.dnsNames.push_back(next());
    } else if (a == "--ip") {
      opts.ips.push_back(next());
    } else if (a == "--plain") {
      opts.tls = false;
    } else if (a == "--ca-out") {
      caOut = next();
    } else if (a == "--admin-port") {
      adminPort = static_cast<uint16_t>(std::stoi(next()));
    } else if (a == "--record") {
      opts.recordFile = next();
    } else if (a == "--callback") {
      id.callback = next();
    } else if (a == "--node-id") {
      reg.nodeId = next();
    } else if (a == "--tep-ip") {
      reg.tepIP = next();
    } else if (a == "--tls-servers") {
      reg.tls = next();
    } else {
      Usage();
      return 2;
    }
  }
  if (opts.addresses.empty()) opts.addresses = {"127.0.0.1"};
  if (opts.dnsNames.empty()) opts.dnsNames = {"localhost", "cloud.test"};
  // Without --ip, the listen addresses are used as the IP list.
  if (opts.ips.empty()) opts.ips = opts.addresses;

  // Stop on SIGINT/SIGTERM: the signals are taken by sigwait on the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals are blocked before any server starts, because threads inherit the creating
  // thread's mask. The signals then stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The CA is created once; its PEM is written before the servers start, so the file exists by the
  // time READY is printed.
  cloudfake::TestCa ca("Corvane Fake Cloud CA");
  if (!caOut.empty()) {
    std::ofstream(caOut) << ca.caPem();
  }
  // With --plain no CA is passed, so the platform serves without TLS.
  fakecloud::Platform cloud(opts.tls ? &ca : nullptr, opts);
  cloud.SetIdentity(id);
  cloud.SetRegisterReply(reg);
  if (std::string err = cloud.Start(); !err.empty()) {
    std::cerr << "fakecloud: " << err << "\n";
    return 1;
  }
  // The admin server listens only on 127.0.0.1. Its port is read back from admin.port() for the
  // READY line, so that line holds the port actually in use.
  common::ServerOptions ao;
  ao.addresses = {"127.0.0.1"};
  ao.port = adminPort;
  ao.bodyLimit = fakecloud::kMaxAdminBodyBytes;
  common::Server admin(ao, [&cloud](common::ResponseWriter& w, common::Request& r) { cloud.AdminHandler(w, r); });
  if (std::string err = admin.Start(); !err.empty()) {
    std::cerr << "fakecloud admin: " << err << "\n";
    return 1;
  }
  std::string host = opts.addresses.front();
  // The base URL uses the first DNS name and addr uses the first listen address. std::endl
  // flushes, so a reader of the pipe sees the line at once.
  std::cout << "READY base=" << cloud.BaseUrl(opts.dnsNames.front()) << " addr=" << cloud.BaseUrl(host)
            << " admin=http://127.0.0.1:" << admin.port() << std::endl;
  int sig = 0;
  // The program blocks until SIGINT or SIGTERM, then stops the admin server before the platform
  // and exits with 0.
  sigwait(&set, &sig);
  admin.Stop();
  cloud.Stop();
  return 0;
}
