// Applying and then removing 5,000 overlay routes on a real TUN interface, inside a network
// namespace this process makes for itself (root only). Prints the time of each direction.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dplane/overlay.h"
#include "dplane/tun.h"
#include "util/log.h"

int main() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root to make a network namespace\n");
    return 1;
  }
  util::log::SetLevel(util::LogLevel::Warning);
  constexpr int kRoutes = 5000;
  dplane::CreateTunTap("172.16.50.1");
  if (!dplane::OsTun()) return 1;
  auto t0 = std::chrono::steady_clock::now();
  int ok = 0;
  for (int i = 0; i < kRoutes; ++i) {
    std::string cidr = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
    ok += dplane::OverlayProgram(cidr, 1 + i % 8, false).first;
  }
  auto t1 = std::chrono::steady_clock::now();
  dplane::OverlayRemoveAll();
  auto t2 = std::chrono::steady_clock::now();
  std::printf("routes=%d installed=%d apply_s=%.3f remove_s=%.3f left=%zu\n", kRoutes, ok,
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              dplane::overlayTree.Size());
  dplane::DeleteTunTap();
  return 0;
}
