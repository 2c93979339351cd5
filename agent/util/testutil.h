// Helpers for the core services' unit tests: a temporary directory that removes itself,
// the application data directory moved into one, a settable clock, a file size limit and a
// loopback connection of a chosen user.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/clock.h"

namespace util::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cea-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points the application data directory (and the log directory below it) into a fresh
// temporary directory for the life of the object.
class ScopedAppDir {
 public:
  ScopedAppDir() { ::setenv("CEA_CONF_BASE_DIR", dir_.path().c_str(), 1); }
  ~ScopedAppDir() { ::unsetenv("CEA_CONF_BASE_DIR"); }
  std::string AppDir() const { return dir_.path() + "/Corvane/cvc"; }

 private:
  TempDir dir_;
};

// A clock that stands still until a test moves it.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) {
    Set(start);
    SetClock(&Read);
  }
  ~FakeClock() { SetClock(nullptr); }
  static void Set(std::chrono::system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  static void Advance(std::chrono::system_clock::duration d) { now_ += d.count(); }

 private:
  static std::chrono::system_clock::time_point Read() {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }
  static inline std::atomic<std::chrono::system_clock::rep> now_{0};
};

// Files may grow to limit bytes while it lives (writes past it fail with EFBIG): a data folder
// without room, even for root.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = old_;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t oldHandler_;
};

// How long a test waits for a state that threads of the code under test bring about. A wait
// that succeeds returns at once; the limit only ends a test that would otherwise hang, so it
// is wide enough for a loaded two-core machine running a sanitizer build.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls pred every 2 ms until it holds (true) or limit has passed (false).
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A local time on the given calendar day (the process's own time zone).
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Sockets made on this thread while the object lives belong to uid (its file-system user;
// needs root).
class AsUser {
 public:
  explicit AsUser(uid_t uid) : before_(static_cast<uid_t>(::setfsuid(uid))) {}
  ~AsUser() { ::setfsuid(before_); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  uid_t before_;
};
inline constexpr uid_t kNobody = 65534;

// A loopback TCP connection whose connecting end belongs to uid (another user's needs root;
// by default this process's own): served() is the end a local service's handler would see,
// for the checks that ask who the peer is. Both ends are -1 when it could not be made.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(uid_t uid = ::geteuid()) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd >= 0 && ::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(lfd, 1) == 0 &&
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      {
        AsUser as(uid);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      }
      if (client_ >= 0 && ::connect(client_, reinterpret_cast<sockaddr*>(&a), len) == 0)
        served_ = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (lfd >= 0) ::close(lfd);
  }
  ~LoopbackConnection() {
    if (served_ >= 0) ::close(served_);
    if (client_ >= 0) ::close(client_);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  int served() const { return served_; }

 private:
  int client_ = -1;
  int served_ = -1;
};

}  // namespace util::testing
