/*
 * Defines the login information and auto-login globals, an Init that only sets up the util
 * counters, and request handlers with empty bodies. The handlers leave the writer as they receive
 * it, and HandlePolicyMsg returns an empty string whatever it is given.
 */
#include "dplanemgmt/dplanemgmt.h"

namespace dplanemgmt {

loginInfo LoginInfoRest;
std::atomic<bool> AutoLoginSession{false};

void Init() { InitUtilCounters(); }

std::string HandlePolicyMsg(const std::string&, const std::string&) { return {}; }

void PolicyHandler(common::ResponseWriter&, common::Request&) {}
void TunnelHandler(common::ResponseWriter&, common::Request&) {}
void RestOverlayHandler(common::ResponseWriter&, common::Request&) {}
void RestTunnelHandler(common::ResponseWriter&, common::Request&) {}
void RestVersionHandler(common::ResponseWriter&, common::Request&) {}
void RestStatusHandler(common::ResponseWriter&, common::Request&) {}
void GetAllMessages(common::ResponseWriter&, common::Request&) {}
void RestClearMessages(common::ResponseWriter&, common::Request&) {}
void RestPreferences(common::ResponseWriter&, common::Request&) {}

}  // namespace dplanemgmt
