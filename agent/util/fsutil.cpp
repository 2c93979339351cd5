/*
 * Wraps POSIX file calls for directory creation, existence checks and whole-file writes, reporting
 * errors as text built with strerror. MkdirAll recurses towards the root before creating each
 * level, and WriteFileAtomic writes through WriteAll.
 */
#include "util/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace util {

std::string MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return "mkdir: empty path";
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return "mkdir " + dir + ": not a directory";
  }
  // Trailing slashes are skipped before the parent is found: "/a/b/" gives parent "/a", and "/a"
  // finds its separator at 0, so the root is never created.
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (std::string err = MkdirAll(dir.substr(0, slash), mode); !err.empty()) return err;
  }
  // EEXIST is accepted because the directory may appear between stat and mkdir; the stat after it
  // checks that the result is a directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return "mkdir " + dir + ": " + std::strerror(errno);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "mkdir " + dir + ": not a directory";
  return "";
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  auto fail = [](const std::string& what, int err) { return what + ": " + std::strerror(err); };
  std::string tmpl = path + ".tmpXXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("create temporary file for " + path, errno);
  std::string err;
  if (::fchmod(fd, mode) != 0) err = fail("chmod " + tmpl, errno);
  if (err.empty() && !WriteAll(fd, data)) err = fail("write " + tmpl, errno);
  if (err.empty() && ::fsync(fd) != 0) err = fail("sync " + tmpl, errno);
  // The descriptor is closed on every path, and a close error counts only when no earlier step
  // failed.
  if (::close(fd) != 0 && err.empty()) err = fail("close " + tmpl, errno);
  if (err.empty() && ::rename(tmpl.c_str(), path.c_str()) != 0) err = fail("rename " + tmpl, errno);
  if (!err.empty()) {
    ::unlink(tmpl.c_str());
    return err;
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.rfind('/'));
  int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

}  // namespace util
