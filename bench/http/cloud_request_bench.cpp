// One HTTPS cloud request to the loopback fake: with the host's address in the resolver
// cache, and with the cache emptied before every request.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cloudfake.h"
#include "util/cloud.h"
#include "util/log.h"
#include "util/resolver.h"

namespace {

struct Fixture {
  cloudfake::TestCa ca;
  cloudfake::FakeCloud cloud{&ca};
  Fixture() {
    util::log::SetLevel(util::LogLevel::Error);
    setenv("CEA_EXTRA_CA_FILE", ca.caFile().c_str(), 1);
    cloud.Handle("/ceasvc/hb", [](common::ResponseWriter& w, common::Request&) { w.Write("seqNum=1>|<EXIT_RETRY"); });
    if (!cloud.Start().empty()) std::abort();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_CloudRequestCached(benchmark::State& state) {
  std::string url = F().cloud.BaseUrl() + "/ceasvc/hb";
  util::PostData(url, "", nullptr);
  for (auto _ : state) {
    if (!util::PostData(url, "s", nullptr).ok()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_CloudRequestCached)->Unit(benchmark::kMicrosecond);

void BM_CloudRequestUncached(benchmark::State& state) {
  std::string url = F().cloud.BaseUrl() + "/ceasvc/hb";
  for (auto _ : state) {
    state.PauseTiming();
    util::corvaneResolver().Refresh(true);  // twice: the second drops what the first kept
    util::corvaneResolver().Refresh(true);
    state.ResumeTiming();
    if (!util::PostData(url, "s", nullptr).ok()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_CloudRequestUncached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
