// File helpers of the core services.
#pragma once

#include <string>
#include <sys/types.h>

namespace util {

// Creates dir and every missing parent with mode; an existing directory is fine.
// "" on success, else the error text.
std::string MkdirAll(const std::string& dir, mode_t mode);

bool PathExists(const std::string& path);

}  // namespace util
