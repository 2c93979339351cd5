/*
 * Package start-up: prints a line, registers schemas, binds counter hooks, then fills the route
 * table.
 */
#include <cstdio>

#include "dplanemgmt/access.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/schema.h"

namespace dplanemgmt {

void Init() {
  std::printf("init tunnelmgr\n");
  std::fflush(stdout);
  RegisterSchemas();
  InitUtilCounters();
  RegisterRoutes();
}

}  // namespace dplanemgmt
