// Logger benchmarks: lines per second to the rotating file (and standard output, sent to
// /dev/null here) from 1 and 8 threads, and the cost of a call below the current level,
// which is what the packet path pays for its debug lines.
//
// Targets: a suppressed call under 5 ns; at least 500,000 lines/s from one thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/log.h"
#include "util/rotatelog.h"

namespace {

void BM_LineToRotatingFile(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    LOG_INFOF("Tunnel %d: sent %d bytes to %s", 7, i++, "198.51.100.7:6080");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToRotatingFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_SuppressedDebugCall(benchmark::State& state) {
  util::log::SetLevel(util::LogLevel::Info);
  int64_t i = 0;
  for (auto _ : state) {
    LOG_DEBUGF("packet %d from %s", i++, "10.0.0.1");
    benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_SuppressedDebugCall)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "cea-log-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());

  // Every line also goes to standard output: keep that cost, but send it to /dev/null and
  // give the report the original standard output.
  int saved = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
  std::ofstream report("/dev/fd/" + std::to_string(saved));

  util::RotateOptions opts;
  opts.basePath = dir + "/cea";
  util::RotatingWriter writer(opts);
  if (std::string err = writer.Open(); !err.empty()) {
    report << "cannot open log: " << err << "\n";
    return 1;
  }
  util::log::InstallFileWriter(&writer);
  util::log::SetReportCaller(true);

  benchmark::ConsoleReporter console;
  console.SetOutputStream(&report);
  console.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();

  util::log::InstallFileWriter(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
