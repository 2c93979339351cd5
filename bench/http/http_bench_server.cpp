// The local HTTP service with its route table on a loopback port (default 9091), for
// load tests: "/" is the trivial route. Runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/service.h"
#include "util/log.h"

int main(int argc, char** argv) {
  uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : common::kServicePort;
  util::log::SetLevel(util::LogLevel::Error);
  common::Server srv(common::LocalServiceOptions(port), common::LocalServiceHandler(common::BuildServiceRouter()));
  std::string err = srv.Start();
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("listening on %u\n", srv.port());
  std::fflush(stdout);
  pause();
}
