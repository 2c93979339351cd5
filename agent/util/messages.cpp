#include "util/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "util/clock.h"
#include "util/log.h"
#include "util/secrets.h"

namespace util {

namespace {

std::mutex appMsgLock;
std::string appMessagesFile;  // guarded by appMsgLock
// Lines the file did not take (a full data folder), oldest first: listed after the file's
// lines and written ahead of the next message that fits. Guarded by appMsgLock.
std::deque<std::string> unwritten;
constexpr size_t kMaxUnwritten = 64;

constexpr size_t kMaxLine = 65535;

// "Jan _2 15:04:05": English month, day padded with a blank, no year or zone.
std::string StampNow() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The newest whole lines of the open file fd (size bytes) that fit in keep bytes; "" when
// it cannot be read.
std::string NewestLines(int fd, off_t size, size_t keep) {
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.size() <= keep) return data;
  size_t from = data.find('\n', data.size() - keep - 1);
  return from == std::string::npos ? std::string() : data.substr(from + 1);
}

}  // namespace

void SetMessagesFile(std::string path) {
  std::lock_guard<std::mutex> lk(appMsgLock);
  appMessagesFile = std::move(path);
  unwritten.clear();
}

std::string MessagesFile() {
  std::lock_guard<std::mutex> lk(appMsgLock);
  return appMessagesFile;
}

std::string OneLine(std::string s, size_t maxBytes) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  if (s.size() <= maxBytes) return s;
  bool cut = false;
  std::string head = SecretSafeHead(s, maxBytes < 3 ? 0 : maxBytes - 3, &cut);
  return cut ? head + "..." : head;
}

void InsertMessage(std::string_view msgIn) {
  // The list is a file the client shows: no secret of the agent's goes there either.
  std::string masked;
  std::string_view msg = MaskRegisteredSecrets(msgIn, masked) ? std::string_view(masked) : msgIn;
  LOG_INFO("Insert message: ", msg);
  std::string openErr, writeErr;
  {
    std::lock_guard<std::mutex> lk(appMsgLock);
    int fd = ::open(appMessagesFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      openErr = Errno("open " + appMessagesFile, errno);
    } else {
      const std::string stamp = StampNow();
      std::string line = stamp + "|" + std::string(msg) + "\n";
      std::string data;
      for (const auto& u : unwritten) data += u;
      data += line;
      struct stat st;
      off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
      // Beyond the bound the newest half stays, and the file is written anew from it (the lock
      // keeps readers out meanwhile).
      std::string kept;
      bool trimmed = false;
      if (before >= 0 && static_cast<size_t>(before) + data.size() > kMaxMessagesFileBytes) {
        kept = NewestLines(fd, before, kMaxMessagesFileBytes / 2);
        if (::ftruncate(fd, 0) == 0) {
          trimmed = true;
          before = 0;
          data = kept + stamp + "|Older messages removed: the list keeps at most " +
                 std::to_string(kMaxMessagesFileBytes) + " bytes\n" + data;
        }
      }
      // One write call, so a reader under the same lock never sees half a line.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n == static_cast<ssize_t>(data.size())) {
        unwritten.clear();
      } else {
        if (n < 0) writeErr = Errno("write " + appMessagesFile, errno);
        else writeErr = "write " + appMessagesFile + ": short write";
        if (n > 0 && before >= 0 && ::ftruncate(fd, before) != 0) writeErr += " (a part is left)";
        // The kept lines had that room a moment ago.
        if (trimmed && ::write(fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size()))
          writeErr += " (older messages lost)";
        unwritten.push_back(std::move(line));
        if (unwritten.size() > kMaxUnwritten) unwritten.pop_front();
      }
      ::close(fd);
    }
  }
  if (!openErr.empty()) LOG_INFO(openErr);
  if (!writeErr.empty()) LOG_ERROR(writeErr);
}

std::vector<std::string> GetAllMessages() {
  std::vector<std::string> lines;
  std::string openErr;
  {
    std::lock_guard<std::mutex> lk(appMsgLock);
    int fd = ::open(appMessagesFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      openErr = Errno("open " + appMessagesFile, errno);
    } else {
      std::string data;
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error ends the list like the end of the file
        data.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      for (const auto& u : unwritten) data += u;
      std::string_view rest = data;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.size() > kMaxLine) break;  // an over-long line ends the list
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
      }
    }
  }
  if (!openErr.empty()) LOG_ERROR(openErr);
  return lines;
}

void ClearMessages() {
  LOG_INFO("Clear messages requested by user");
  std::string err;
  {
    std::lock_guard<std::mutex> lk(appMsgLock);
    int fd = ::open(appMessagesFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) err = Errno("open " + appMessagesFile, errno);
    else ::close(fd);
    unwritten.clear();
  }
  if (!err.empty()) LOG_ERROR(err);
}

}  // namespace util
