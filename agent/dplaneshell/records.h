// The shell's record types: the call headers, the request and reply record of each of the
// 26 commands and the records their lists carry. Field order is declaration order and fixes
// the field numbers on the wire; field names are what the two sides match.
#pragma once

#include <string>
#include <vector>

#include "dplaneshell/wire.h"

namespace dplaneshell {

extern const Type kRequestType;   // Request: ServiceMethod, Seq
extern const Type kResponseType;  // Response: ServiceMethod, Seq, Error
extern const Type kEmptyType;     // the body of a failed call

// Records carried in lists and arrays.
extern const Type kCovxlanKeyType, kCovxlanTunType, kFlowTableEntryType, kUnderlayEntryType, kOverlayRouteType,
    kCidrListType, kDirStatType, kDplaneCounterType, kHealthPingInfoType;

// One command: its name (type name, ".", method name) and its two records.
struct Command {
  std::string name;
  const Type* request;
  const Type* reply;
};

// The 26 commands in registration order.
const std::vector<Command>& Commands();
// The command of a name, or null.
const Command* FindCommand(const std::string& name);

}  // namespace dplaneshell
