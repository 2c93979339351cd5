/*
 * Defines the shared login record and the auto-login flag, false at start.
 */
#include "dplanemgmt/logininfo.h"

namespace dplanemgmt {

loginInfo LoginInfoRest;
std::atomic<bool> AutoLoginSession{false};

}  // namespace dplanemgmt
