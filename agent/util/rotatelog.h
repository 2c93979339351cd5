// The rotating log-file writer: one file per local day named <base>_YYYYMMDD.log, a new
// generation (<day file>.1, .2, ..., one above the day's highest) whenever the current file
// reaches the size limit,
// a symbolic link <base> to the current file, and, whenever a new file is opened, files
// older than the maximum age deleted and then the oldest others until the folder's log
// files fit the total bound. Time comes from util::Now().
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace util {

struct RotateOptions {
  std::string basePath;  // directory + "/cea"; also the link's path
  int64_t rotationSize = 10000000;
  std::chrono::seconds maxAge = std::chrono::hours(72);
  // Bound on the bytes of all log files together, the current one included (0: none). The
  // others keep maxTotalSize - rotationSize between them, so the current file can grow to
  // the rotation size without passing the bound.
  int64_t maxTotalSize = 0;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotateOptions opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens the current day's file and points the link at it. "" on success, else the error.
  std::string Open();
  // Writes data whole to the current file, rotating first when due. "" on success.
  std::string Write(std::string_view data);
  // Path of the file being written.
  std::string CurrentPath() const;

 private:
  std::string DayPath(std::chrono::system_clock::time_point now);
  std::string OpenFile(const std::string& path, std::chrono::system_clock::time_point now);
  void PointLink(const std::string& path);
  void DeleteOld(std::chrono::system_clock::time_point now);
  uint64_t NextGeneration() const;

  const RotateOptions opts_;
  std::string dir_, baseName_;
  mutable std::mutex mu_;
  int fd_ = -1;                 // guarded by mu_
  int64_t size_ = 0;            // bytes in the current file
  std::string dayPath_;         // the day file that the current file belongs to
  std::string curPath_;         // the file open now (the day file or one of its generations)
  std::time_t dayStart_ = 0;    // local-day interval [dayStart_, dayEnd_) of dayPath_
  std::time_t dayEnd_ = 0;
};

}  // namespace util
