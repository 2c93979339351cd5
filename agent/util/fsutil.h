// File helpers of the core services.
#pragma once

#include <string>
#include <sys/types.h>

namespace util {

// Creates dir and every missing parent with mode; an existing directory is fine.
// "" on success, else the error text.
std::string MkdirAll(const std::string& dir, mode_t mode);

bool PathExists(const std::string& path);

// Writes all of data to fd, going on after interrupted writes; false with errno set on failure.
bool WriteAll(int fd, const std::string& data);

// Replaces path with data: written to a temporary file beside it (mode), synced and renamed
// over it, so a crash at any moment leaves the old or the new content, never a partial file.
// "" on success, else the error text.
std::string WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

}  // namespace util
