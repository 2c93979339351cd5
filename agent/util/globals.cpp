/*
 * Defines the shared values declared in globals.h; each starts empty, false or zero, except the
 * heartbeat period.
 */
#include "util/globals.h"

namespace util {

SharedString CcpBaseUrl;
// 10 s is the shortest period HeartbeatSecondsInRange allows.
std::atomic<int64_t> HeartbeatIntervalSeconds{10};
std::atomic<bool> ScaleTest{false};
SharedString ScaleUser;
std::atomic<bool> LogoutInProgress{false};
std::atomic<bool> CeaIsLoggedIn{false};
std::atomic<int64_t> SessionExpiryEpoc{0};
SharedString ConnectivityState;
SharedString CvcConfDir;
SharedString LogDir;

}  // namespace util
