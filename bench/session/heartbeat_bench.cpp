// session_heartbeat_bench [ROUTES] [BEATS]: the cost of handling one heartbeat whose reply
// carries a configuration of ROUTES overlay routes (one tunnel with its keys), applied to the
// real data plane with the Linux OS hooks: a real TUN and real OS routes. The cloud's answer
// comes from memory, so the figure is the agent's own work: reply parsing, the configuration
// handler and the data-plane programming. The first heartbeat adds everything; the next BEATS
// heartbeats carry the same configuration again. Root, inside a network namespace where
// 192.168.77.2 is reachable (run_session_bench.sh).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/device/device.h"
#include "common/device/inventory.h"
#include "dplane/overlay.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/schema.h"
#include "platform/linux/oshooks_linux.h"
#include "util/log.h"

namespace {

std::string Config(int routes) {
  std::string cfg = R"([{"TUNNEL":{"tunnelId":1,"remotevtep":"192.168.77.2","encrypt":true}},)"
                    R"({"KEY":{"tunnelIdList":[1],"dir":"EGRESS","version":1,"algorithm":1,)"
                    R"("encrKey":"2b7e151628aed2a6abf7158809cf4f3c","hashAlgorithm":2,)"
                    R"("hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}},{"OVERLAY":{"routes":[)";
  for (int r = 0; r < routes; ++r)
    cfg += (r ? "," : "") + std::string(R"({"address":"10.)") + std::to_string(r / 256) + "." +
           std::to_string(r % 256) + R"(.0/24","tunnelId":1})";
  return cfg + "]}}]";
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int routes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int beats = argc > 2 ? std::atoi(argv[2]) : 50;
  util::log::SetLevel(util::LogLevel::Warning);
  util::BindOsHooks(platform::LinuxOsHooks());
  util::InitializeNetworkUtilites();
  dplanemgmt::RegisterSchemas();
  dplane::CreateTunTap("172.16.50.1");
  util::CcpBaseUrl.Set("https://cloud.test");
  device::DevProfile.Set(device::Inventory{});
  device::CeaAuthSessionHash.Set("bench-token");
  device::CeaTokenExpTime = 4102444800;

  const std::string cfg = Config(routes);
  device::SessionHooks h;
  h.PutData = [&](const std::string& url, const std::string&, const nlohmann::ordered_json& body) {
    util::HttpResult r;
    r.resp.StatusCode = 200;
    r.resp.Status = "200 OK";
    r.body = "seqNum=" + body["seqNum"].get<std::string>() + ">|<" + cfg;
    return r;
  };
  device::SetSessionHooks(h);
  device::Timing t;
  t.HeartbeatInterval = std::chrono::hours(1);
  device::SetTiming(t);

  auto t0 = std::chrono::steady_clock::now();
  auto hp = device::StartHealthPing();  // the first heartbeat, on this thread
  const double first = Ms(std::chrono::steady_clock::now() - t0);
  const size_t programmed = dplane::FetchOverlayRoutes().size();

  std::vector<double> again;
  for (int i = 0; i < beats; ++i) {
    t0 = std::chrono::steady_clock::now();
    hp->SendHealthPing(hp->Url(), hp->HbInstanceId());
    again.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  std::sort(again.begin(), again.end());
  // The same configuration through the handler alone: what of a heartbeat is the data plane's.
  std::vector<double> handler;
  for (int i = 0; i < 10; ++i) {
    t0 = std::chrono::steady_clock::now();
    dplanemgmt::HandlePolicyMsg(cfg, "1");
    handler.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  std::sort(handler.begin(), handler.end());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("heartbeat with %d routes (%zu bytes): first %.1f ms (%zu routes programmed); repeated x%d: "
              "median %.1f ms, p99 %.1f ms, max %.1f ms; configuration handler alone: median %.1f ms; max RSS %ld kB\n",
              routes, cfg.size(), first, programmed, beats, again[again.size() / 2],
              again[std::min(again.size() - 1, again.size() * 99 / 100)], again.back(), handler[handler.size() / 2],
              ru.ru_maxrss);
  device::StopHealthPing();
  dplane::CleanupDplaneAll();
  dplane::DeleteTunTap();
  std::fflush(stdout);
  std::_Exit(0);
}
