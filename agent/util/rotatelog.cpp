/*
 * Writes a log to one file per local day, named basePath plus _YYYYMMDD.log, and moves to a
 * numbered generation of that day's file once the open file reaches rotationSize bytes. Open and
 * Write take the mutex, get the day file from DayPath's cached day bounds and switch files through
 * OpenFile, which also repoints the link at basePath and deletes old files. Deletion removes this
 * writer's files older than maxAge and then, when maxTotalSize is set, the oldest remaining ones
 * until the rest fit beside the open file. Errors come back as text; link and cleanup failures are
 * only printed to standard error.
 */
#include "util/rotatelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "util/clock.h"

namespace util {

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Names of this writer's files: <base>_<anything>.log, and their size generations .log.N.
bool IsLogFileName(std::string_view name, std::string_view prefix) {
  // The name must be longer than '<base>_' and begin with it.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  // A day file ends in '.log'; a generation such as '<base>_x.log.12' needs the digit check below.
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".log") return true;
  auto dot = rest.rfind('.');
  // No dot, or a dot at the very end, fails.
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (char c : rest.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  rest = rest.substr(0, dot);
  return rest.size() >= 4 && rest.substr(rest.size() - 4) == ".log";
}

// ".../cea_20210610.log.12" -> (".../cea_20210610.log", 12); a day file is generation 0.
std::pair<std::string_view, uint64_t> DayAndGeneration(std::string_view path) {
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".log") return {path, 0};
  auto dot = path.rfind('.');
  uint64_t gen = 0;
  // Only called on paths that passed IsLogFileName, so the text after the last dot is digits.
  for (char c : path.substr(dot + 1)) gen = gen * 10 + static_cast<uint64_t>(c - '0');
  return {path.substr(0, dot), gen};
}

}  // namespace

RotatingWriter::RotatingWriter(RotateOptions opts) : opts_(std::move(opts)) {
  auto slash = opts_.basePath.rfind('/');
  // A base at the root ('/x') keeps '/' as its folder; no slash means the working folder.
  dir_ = slash == std::string::npos ? "." : opts_.basePath.substr(0, slash == 0 ? 1 : slash);
  baseName_ = slash == std::string::npos ? opts_.basePath : opts_.basePath.substr(slash + 1);
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::CurrentPath() const {
  std::lock_guard<std::mutex> lk(mu_);
  return curPath_;
}

// The day file for now; recomputes the local day's bounds only when now leaves them.
std::string RotatingWriter::DayPath(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The cached bounds let most calls skip localtime_r and mktime.
  if (!dayPath_.empty() && t >= dayStart_ && t < dayEnd_) return dayPath_;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "_%Y%m%d.log", &tm);
  std::tm start = tm;
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  // tm_isdst -1 lets mktime decide whether daylight time applies at that midnight.
  start.tm_isdst = -1;
  std::tm end = start;
  // mktime normalises an overflowing day, so this is the next local midnight across month ends and
  // gives a 23- or 25-hour day around a DST switch.
  end.tm_mday += 1;
  end.tm_isdst = -1;
  dayStart_ = std::mktime(&start);
  dayEnd_ = std::mktime(&end);
  if (dayEnd_ <= t || dayStart_ > t) {  // mktime trouble around odd zone changes: fall back to one hour
    dayStart_ = t;
    dayEnd_ = t + 3600;
  }
  return opts_.basePath + buf;
}

std::string RotatingWriter::Open() {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = Now();
  std::string day = DayPath(now);
  std::string err = OpenFile(day, now);
  // dayPath_ is only set once the file opened, so after a failed Open the next Write tries again.
  if (err.empty()) dayPath_ = day;
  return err;
}

std::string RotatingWriter::OpenFile(const std::string& path, std::chrono::system_clock::time_point now) {
  // O_APPEND keeps every write at the end even if another process appends to the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open " + path, errno);
  struct stat st;
  // The existing size counts toward rotationSize, so reopening a full day file rotates at the next
  // write.
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // The old descriptor is closed only after the new one opened, so a failed open keeps the current
  // file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = size;
  curPath_ = path;
  PointLink(path);
  // Cleanup runs on each file switch, not on each write.
  DeleteOld(now);
  return "";
}

// The link is replaced by renaming a fresh one over it, so readers never see it missing.
void RotatingWriter::PointLink(const std::string& path) {
  // The link holds a bare name, resolved within the link's own folder.
  std::string target = path.substr(path.rfind('/') + 1);
  std::string tmp = opts_.basePath + "_symlink";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    std::fprintf(stderr, "failed to create link %s: %s\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  // rename replaces the old link in one step.
  if (::rename(tmp.c_str(), opts_.basePath.c_str()) != 0) {
    std::fprintf(stderr, "failed to rename link %s: %s\n", opts_.basePath.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void RotatingWriter::DeleteOld(std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    std::fprintf(stderr, "failed to list %s: %s\n", dir_.c_str(), std::strerror(errno));
    return;
  }
  struct Kept {
    struct timespec mtime;
    std::string path;
    int64_t size;
  };
  std::string prefix = baseName_ + "_";
  // Files modified before now minus maxAge are deleted whatever the size bound says.
  std::time_t cutoff = std::chrono::system_clock::to_time_t(now - opts_.maxAge);
  std::vector<std::string> old;
  std::vector<Kept> kept;
  int64_t keptBytes = 0;
  while (dirent* e = ::readdir(d)) {
    if (!IsLogFileName(e->d_name, prefix)) continue;
    std::string p = dir_ + "/" + e->d_name;
    struct stat st;
    // The open file is never deleted; lstat with S_ISREG skips links and anything else that is not
    // a plain file.
    if (p == curPath_ || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff) {
      old.push_back(p);
    } else {
      kept.push_back({st.st_mtim, p, static_cast<int64_t>(st.st_size)});
      keptBytes += st.st_size;
    }
  }
  ::closedir(d);
  if (opts_.maxTotalSize > 0) {
    // Oldest first; files changed at the same moment go in writing order (day, generation).
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
      auto [da, ga] = DayAndGeneration(a.path);
      auto [db, gb] = DayAndGeneration(b.path);
      return da != db ? da < db : ga < gb;
    });
    // Room stays for the open file to reach its rotation size: maxTotalSize 100 MB, rotationSize
    // 10 MB and a 4 MB open file leave 90 MB for the others.
    const int64_t budget = std::max<int64_t>(0, opts_.maxTotalSize - std::max(opts_.rotationSize, size_));
    for (const auto& k : kept) {
      // Stops as soon as the rest fit, so only the oldest files go.
      if (keptBytes <= budget) break;
      old.push_back(k.path);
      keptBytes -= k.size;
    }
  }
  for (const auto& p : old)
    if (::unlink(p.c_str()) != 0) std::fprintf(stderr, "failed to remove %s: %s\n", p.c_str(), std::strerror(errno));
}

// One above the day's highest generation: the total bound removes the oldest generations, and
// reusing their numbers would put newer lines under lower numbers.
uint64_t RotatingWriter::NextGeneration() const {
  uint64_t next = 1;
  // Generations are names starting with '<day file>.' followed by digits only.
  std::string day = dayPath_.substr(dayPath_.rfind('/') + 1) + ".";
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() <= day.size() || name.substr(0, day.size()) != day) continue;
      uint64_t gen = 0;
      bool digits = true;
      for (char c : name.substr(day.size())) {
        // A number too large for uint64 is ignored rather than wrapped.
        if (c < '0' || c > '9' || gen > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        gen = gen * 10 + static_cast<uint64_t>(c - '0');
      }
      // With generations 1 and 3 present after 2 was removed, the next is 4.
      if (digits && gen >= next) next = gen + 1;
    }
    ::closedir(d);
  }
  return next;
}

std::string RotatingWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  bool sameDay = !dayPath_.empty() && t >= dayStart_ && t < dayEnd_;
  if (!sameDay || fd_ < 0) {
    std::string day = DayPath(now);
    // DayPath can return the same file when only the cached bounds ran out, as with the one-hour
    // fallback; then nothing is reopened.
    if (day != dayPath_ || fd_ < 0) {
      if (std::string err = OpenFile(day, now); !err.empty()) {
        // Zeroed bounds send the next write down the day branch again.
        dayStart_ = dayEnd_ = 0;  // try the new day's file again at the next write
        return err;
      }
      dayPath_ = day;
    }
  }
  // Rotation happens before writing, so one write can pass the limit: with a limit of 1000, 990
  // bytes present and a 50-byte write the file holds 1040 bytes, and the next write opens a new
  // generation.
  if (size_ >= opts_.rotationSize) {
    if (std::string err = OpenFile(dayPath_ + "." + std::to_string(NextGeneration()), now); !err.empty()) return err;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short write loops for the remainder.
      if (errno == EINTR) continue;
      // Bytes already written stay counted in size_.
      return Errno("write " + curPath_, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return "";
}

}  // namespace util
