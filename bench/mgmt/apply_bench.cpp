// mgmt_apply_bench [ROUTES] [TUNNELS]: time to apply one heartbeat configuration array of
// TUNNELS tunnels, their keys and ROUTES overlay routes (spread over the tunnels) to the real
// data plane with the Linux OS hooks: a real TUN and real OS routes. Run as root inside a
// network namespace where 192.168.77.2 is reachable (bench/mgmt/run_mgmt_bench.sh does it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dplane/overlay.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplanemgmt/schema.h"
#include "platform/linux/oshooks_linux.h"
#include "util/log.h"

int main(int argc, char** argv) {
  int routes = argc > 1 ? std::atoi(argv[1]) : 5000;
  int tunnels = argc > 2 ? std::atoi(argv[2]) : 100;
  util::log::SetLevel(util::LogLevel::Warning);
  util::BindOsHooks(platform::LinuxOsHooks());
  util::InitializeNetworkUtilites();
  dplanemgmt::RegisterSchemas();
  dplane::CreateTunTap("172.16.50.1");

  std::string cfg = "[";
  for (int t = 1; t <= tunnels; ++t) {
    cfg += R"({"TUNNEL":{"tunnelId":)" + std::to_string(t) + R"(,"remotevtep":"192.168.77.2","remotePort":)" +
           std::to_string(7000 + t) + R"(,"encrypt":true,"remoteHostName":"edge-)" + std::to_string(t) + "\"}},";
  }
  cfg += R"({"KEY":{"tunnelIdList":[)";
  for (int t = 1; t <= tunnels; ++t) cfg += (t > 1 ? "," : "") + std::to_string(t);
  cfg += R"(],"dir":"EGRESS","version":1,"algorithm":1,"encrKey":"2b7e151628aed2a6abf7158809cf4f3c",)"
         R"("hashAlgorithm":2,"hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}},)";
  cfg += R"({"OVERLAY":{"routes":[)";
  for (int r = 0; r < routes; ++r) {
    // 10.x.y.0/24 prefixes, distinct and not nested.
    cfg += (r ? "," : "") + std::string(R"({"address":"10.)") + std::to_string(r / 256) + "." +
           std::to_string(r % 256) + R"(.0/24","tunnelId":)" + std::to_string(1 + r % tunnels) + "}";
  }
  cfg += "]}}]";

  auto t0 = std::chrono::steady_clock::now();
  std::string err = dplanemgmt::HandlePolicyMsg(cfg, "1");
  auto t1 = std::chrono::steady_clock::now();
  size_t programmed = dplane::FetchOverlayRoutes().size();
  size_t tunnelsUp = dplane::TunnelInfoList().size();
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  uint64_t osFailures = dplanemgmt::MgmtCounters[dplanemgmt::mgmtOverlayRouteAddDataplaneFail].EventCount.load();
  std::printf(
      "config %zu bytes: %d tunnels, %d routes applied in %.1f ms (%.1f us/route); "
      "views: %zu tunnels, %zu routes; OS route failures: %llu; error: %s\n",
      cfg.size(), tunnels, routes, ms, ms * 1000.0 / routes, tunnelsUp, programmed,
      static_cast<unsigned long long>(osFailures), err.empty() ? "none" : err.c_str());

  t0 = std::chrono::steady_clock::now();
  dplane::CleanupDplaneAll();
  t1 = std::chrono::steady_clock::now();
  std::printf("clean-up of all of it: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  dplane::DeleteTunTap();
  return err.empty() && osFailures == 0 && programmed == static_cast<size_t>(routes) &&
                 tunnelsUp == static_cast<size_t>(tunnels)
             ? 0
             : 1;
}
