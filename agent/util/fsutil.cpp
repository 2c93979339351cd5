#include "util/fsutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace util {

std::string MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return "mkdir: empty path";
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return "mkdir " + dir + ": not a directory";
  }
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (std::string err = MkdirAll(dir.substr(0, slash), mode); !err.empty()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return "mkdir " + dir + ": " + std::strerror(errno);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "mkdir " + dir + ": not a directory";
  return "";
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace util
