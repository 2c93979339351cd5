// Control messages and the local API: the management counters, the login bookkeeping,
// the handling of configuration from heartbeat replies and framed requests, and the
// handlers of the "/policy", "/encr" and "/oper/..." routes.
#pragma once

#include <string>

#include "common/http.h"
#include "dplanemgmt/access.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/logininfo.h"

namespace dplanemgmt {

// Package start-up, before the entry point: registers the schemas, makes the view
// semaphores, binds the counter hooks and fills this package's rows of the route table.
void Init();

// Decodes the configuration array of a heartbeat reply and applies each element.
// seqNumAsStr is the heartbeat's sequence number as decimal text. Returns the error of
// the last element that failed (empty when none did); no exception leaves it.
std::string HandlePolicyMsg(const std::string& msgStr, const std::string& seqNumAsStr);

// The configuration text for a log line: compact JSON with every "encrKey" and "hashKey"
// value masked, or a placeholder naming its size when it is not JSON.
std::string MaskedConfigText(const std::string& msgStr);

// Route handlers of the local HTTP service.
void PolicyHandler(common::ResponseWriter& w, common::Request& r);
void TunnelHandler(common::ResponseWriter& w, common::Request& r);
void RestOverlayHandler(common::ResponseWriter& w, common::Request& r);
void RestTunnelHandler(common::ResponseWriter& w, common::Request& r);
void RestVersionHandler(common::ResponseWriter& w, common::Request& r);
void RestStatusHandler(common::ResponseWriter& w, common::Request& r);
void GetAllMessages(common::ResponseWriter& w, common::Request& r);
void RestClearMessages(common::ResponseWriter& w, common::Request& r);
void RestPreferences(common::ResponseWriter& w, common::Request& r);

}  // namespace dplanemgmt
