#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "util/fsutil.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/props.h"
#include "util/rotatelog.h"
#include "util/utils.h"

namespace util {

namespace {

// The first command-line word, as the process was started.
std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// The log shares its disk with the properties store: five files at the rotation size at most,
// so a flood of entries costs old log lines, never the settings.
constexpr int64_t kLogFolderMaxBytes = 50000000;

}  // namespace

void createLogDir() {
  std::string dir = ConfBaseDir() + "/Corvane/cvc/log";
  if (std::string err = MkdirAll(dir, 0755); !err.empty()) {
    // The logger is not set up yet: this goes to standard error.
    LOG_FATALF("unable to create app-log dir: %s", err);
  }
  LogDir.Set(dir);
}

void initLogger() {
  createLogDir();
  RotateOptions opts;
  opts.basePath = LogDir.Get() + "/cea";
  opts.rotationSize = 10000000;
  opts.maxAge = std::chrono::hours(72);
  opts.maxTotalSize = kLogFolderMaxBytes;
  // Lives until the process ends: every thread may log until then.
  static RotatingWriter* writer = new RotatingWriter(opts);
  if (std::string err = writer->Open(); !err.empty()) {
    std::string msg = "Error setting up log " + err;
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  P("writer Success");
  log::InstallFileWriter(writer);
  log::SetReportCaller(true);
  log::SetLevel(LogLevel::Info);
  LOG_INFO("Log is initialized... with Rotation");
  LOG_INFOF("%s PID=%d, PPID=%d UID=%d", ProgramPath(), ::getpid(), ::getppid(), ::getuid());
}

}  // namespace util
