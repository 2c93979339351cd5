// The policy-group tree: prefixes with their policy-group value, filled by policy messages.
#pragma once

#include <cstdint>
#include <string>

#include "dplane/overlay_tree.h"

namespace dplane {

extern SharedPrefixTree pgiTree;

// Programs a policy-group prefix (skipped when a covering prefix has the same value).
void PgiProgram(const std::string& cidr, int32_t pgiVal);
// Removes a prefix and the prefixes inside it.
void PgiRemove(const std::string& cidr);

}  // namespace dplane
