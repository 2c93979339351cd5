// Small profiling pages of the local services: what the process tells about itself
// through /proc/self. There is no CPU profiler or execution tracer behind them.
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "common/service.h"

namespace common {

namespace {

// A file that cannot be opened provides no characters, so the result is "".
std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ThreadList() {
  std::string out;
  // Each entry of /proc/self/task is one thread id; if the directory cannot be opened the page is
  // empty, without the count line.
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  int n = 0;
  std::string lines;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", so n counts threads only.
    if (e->d_name[0] == '.') continue;
    // comm ends with its own line feed, so each thread gives a line "id name".
    std::string comm = ReadFile(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str());
    lines += std::string(e->d_name) + " " + comm;
    ++n;
  }
  closedir(d);
  return "threads: " + std::to_string(n) + "\n" + lines;
}

struct Profile {
  const char* name;
  const char* about;
};
// Gives the order of the index page's links; cmdline is appended there separately.
constexpr Profile kProfiles[] = {
    {"heap", "memory use of the process (/proc/self/status)"},
    {"threads", "the threads of the process with their names"},
};

void PlainText(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

void PprofIndex(ResponseWriter& w, Request& r) {
  static constexpr std::string_view kPrefix = "/debug/pprof/";
  // Drops as many leading characters as the prefix has: "/debug/pprof/heap" gives "heap", and a
  // shorter path gives "", which shows the index.
  std::string_view name = std::string_view(r.path).substr(std::min(kPrefix.size(), r.path.size()));
  if (name == "heap") {
    PlainText(w);
    w.Write(ReadFile("/proc/self/status"));
    return;
  }
  if (name == "threads") {
    PlainText(w);
    w.Write(ThreadList());
    return;
  }
  // Any other name answers 404.
  if (!name.empty()) {
    PlainText(w);
    w.WriteHeader(404);
    w.Write("Unknown profile\n");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<html><head><title>/debug/pprof/</title></head><body>\n<p>/debug/pprof/</p>\n<ul>\n";
  for (const auto& p : kProfiles) {
    page += "<li><a href=\"" + std::string(p.name) + "\">" + p.name + "</a>: " + p.about + "</li>\n";
  }
  page += "<li><a href=\"cmdline\">cmdline</a>: the command line of the process</li>\n</ul>\n</body></html>\n";
  w.Write(page);
}

void PprofCmdline(ResponseWriter& w, Request&) {
  // /proc separates the arguments with NUL bytes, which is how this page gives them too.
  PlainText(w);
  std::string cmd = ReadFile("/proc/self/cmdline");
  // Drops the NUL after the last argument, so NULs only separate arguments.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  w.Write(cmd);
}

void PprofProfile(ResponseWriter& w, Request&) {
  PlainText(w);
  // Set before writing, since a Write first would fix the status at 200.
  w.WriteHeader(501);
  w.Write("CPU profiling is not available in this build\n");
}

void PprofSymbol(ResponseWriter& w, Request&) {
  PlainText(w);
  // A fixed answer that reports no symbols.
  w.Write("num_symbols: 0\n");
}

void PprofTrace(ResponseWriter& w, Request&) {
  PlainText(w);
  w.WriteHeader(501);
  w.Write("Execution tracing is not available in this build\n");
}

}  // namespace common
