#include "util/init.h"

#include <cstdio>

#include "util/log.h"
#include "util/props.h"
#include "util/utils.h"

namespace util {

void Init() {
  std::fputs("init utils - 1\n", stdout);
  std::fflush(stdout);
  // Root first, then the lock: a second instance must be refused before it touches the
  // log or the properties of the one that runs.
  checkProcessPrivelege();
  singleInstanceLock();
  initLogger();
  createAppDataFile("config.properties");
  GetCvcUuid();
}

}  // namespace util
