/*
 * Prints and flushes the packet infrastructure's start-up line.
 */
#include "dplane/init.h"

#include <cstdio>

namespace dplane {

void Init() {
  std::fputs("init pktInfra\n", stdout);
  std::fflush(stdout);
}

}  // namespace dplane
