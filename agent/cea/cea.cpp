#include "cea/cea.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/device/inventory.h"
#include "common/device/device.h"
#include "common/service.h"
#include "dplane/binding.h"
#include "dplane/cea_info.h"
#include "dplane/dns_snoop.h"
#include "dplane/init.h"
#include "dplane/pipeline.h"
#include "dplane/scan.h"
#include "dplane/tun.h"
#include "dplanemgmt/dplanemgmt.h"
#include "dplaneshell/server.h"
#include "login/login.h"
#include "platform/linux/browser.h"
#include "platform/linux/oshooks_linux.h"
#include "util/geo.h"
#include "util/globals.h"
#include "util/init.h"
#include "util/log.h"
#include "util/oshooks.h"
#include "util/props.h"
#include "util/resolver.h"
#include "util/utils.h"
#include "util/waitgroup.h"

namespace cea {

int64_t loglevel = kDefaultLogLevel;
bool malwareEnabled = false;

namespace {

// Ends the process at once: other threads may still use what static destructors would free.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void Out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

FlagSet NewFlagSet(const std::string& program) {
  FlagSet fs(program);
  fs.Int("utunmanual", 0, "Specify 1 to autocreate uTun interface after launch");
  fs.String("utunip", "172.16.50.100", "Specify uTun IP, in case utunmanual is set");
  fs.Int("loglevel", kDefaultLogLevel,
         "Specify log level, 0-Panic, 1-Fatal, 2-Error, 3-Warn, 4-Info, 5-Debug, 6-Trace");
  fs.String("tlsAddr", "0.0.0.0", "Specify TLS Server IP");
  fs.String("clusterName", "", "Specify Cluster Name");
  fs.String("cCPBaseUrl", "", "Specify cCP base Url (Required at least once)");
  fs.Bool("version", false, "Version");
  fs.Int("hbInterval", 10, "Specify Heartbeat interval in seconds (min 5 seconds)");
  fs.String("user", "", "Specify auto-login user");
  fs.Bool("virusscan", false, "Enable Malware and Virus Scan");
  return fs;
}

// Package start-up, in this order, each step finished before the next.
void PackageInit() {
  util::StartResolverRefresher();  // the caching resolver and its 900 s refresher
  util::Init();                    // root check, lock, logging, properties, messages, UUID
  util::GetGeoLocationOfCEA();     // needs the properties file
  dplane::Init();
  dplanemgmt::Init();  // schema tables, counter hooks, view semaphores, route rows
  device::Init();  // the semaphore of the logout clean-up
  login::Init();  // the table of browser names and the login routes
}

std::pair<int64_t, std::string> parseCmdLineOptions(int argc, char** argv) {
  FlagSet fs = NewFlagSet(argc > 0 ? argv[0] : "corvane-endpoint-agent");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string diag;
  switch (fs.Parse(args, diag)) {
    case FlagSet::Result::Help:
      Out(stderr, diag);
      Exit(0);
    case FlagSet::Result::Error:
      Out(stderr, diag);
      Exit(2);
    case FlagSet::Result::Ok:
      break;
  }
  if (fs.GetBool("version")) {
    Out(stdout, std::string("Corvane Meridian Connect Agent, Version  ") + util::CeaVersion + "\n");
    Exit(0);
  }
  loglevel = fs.GetInt("loglevel");
  // An empty value names no binding server, like the default.
  dplane::TlsAddr = fs.GetString("tlsAddr").empty() ? "0.0.0.0" : fs.GetString("tlsAddr");
  dplane::ClusterName = fs.GetString("clusterName");
  malwareEnabled = fs.GetBool("virusscan");
  util::HeartbeatIntervalSeconds = util::HeartbeatSecondsInRange(fs.GetInt("hbInterval"));

  validateAndSetCcpBaseUrl(fs.GetString("cCPBaseUrl"));
  validateAndSetLogLevel();
  for (const auto& word : fs.Args())
    if (word == "scaleTest") util::ScaleTest = true;
  if (util::ScaleTest) util::ScaleUser.Set(fs.GetString("user"));
  return {fs.GetInt("utunmanual"), fs.GetString("utunip")};
}

void validateAndSetLogLevel() {
  if (loglevel >= 0 && loglevel <= 6) {
    util::log::SetLevel(static_cast<util::LogLevel>(loglevel));
    return;
  }
  loglevel = 2;
  util::log::SetLevel(util::LogLevel::Error);
  std::string stored = util::GetAppProperty("logLevel");
  if (stored.size() == 1 && stored[0] >= '0' && stored[0] <= '6') {
    loglevel = stored[0] - '0';
    util::log::SetLevel(static_cast<util::LogLevel>(loglevel));
  }
}

void validateAndSetCcpBaseUrl(const std::string& argBaseUrl) {
  std::string arg = argBaseUrl;
  std::string last = util::GetAppProperty("cCPBaseUrl");
  if (arg == "NONE") {
    util::RemoveAppProperty("cCPBaseUrl");
    arg.clear();
    last.clear();
  }
  LOG_INFOF("cCP-Arg=%s, last-cCP=%s", arg, last);
  if (!arg.empty()) {
    auto [err, base] = util::ExtractBaseUrl(arg);
    if (!err.empty()) {
      util::P("Bad cCPBaseUrl - Exiting");
      Exit(1);
    }
    util::CcpBaseUrl.Set(base);
    util::SetAppProperty("cCPBaseUrl", base);
    util::P("Setting cCPBase URL from CMD-Line (after parsing):", base);
  } else if (!last.empty()) {
    util::CcpBaseUrl.Set(last);
    util::P("Setting from Last-Saved-Line ", last);
  } else {
    Out(stdout, "\nNote - 'cCPBaseUrl' has to be configured before login\n");
  }
  LOG_INFOF("cCP Base URL: %s", util::CcpBaseUrl.Get());
}

void utunTest(int64_t utunManual, const std::string& utunIP) {
  if (utunManual <= 0) return;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, utunIP.c_str(), buf) != 1 && ::inet_pton(AF_INET6, utunIP.c_str(), buf) != 1) {
    LOG_ERROR("Illegal tunnel IP address");
    Exit(3);
  }
  dplane::CreateTunTap(utunIP);
  dplane::StartStunClient(dplane::TlsAddr, dplane::ClusterName, 99, utunIP);
}

std::string RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("Descriptor limit unknown: ") + std::strerror(errno);
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  std::string line = "Descriptor limit: soft " + text(rl.rlim_cur) + ", hard " + text(rl.rlim_max);
  if (rl.rlim_cur == rl.rlim_max) return line;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return line + "; could not raise the soft limit: " + std::strerror(errno);
  }
  return line + "; soft limit raised to " + text(rl.rlim_max);
}

std::string BoundAllocator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  auto fromEnvironment = [tunables](const char* variable, const char* tunable) {
    return std::getenv(variable) != nullptr || (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
  };
  std::string line = "Memory allocator:";
  auto set = [&](int param, int value, const char* variable, const char* tunable, const char* what) {
    if (fromEnvironment(variable, tunable)) {
      line += std::string(" ") + what + " from the environment;";
    } else if (::mallopt(param, value) != 1) {
      line += std::string(" ") + what + " could not be set;";
    } else {
      line += " " + std::string(what) + " " + std::to_string(value) + ";";
    }
  };
  set(M_ARENA_MAX, kMallocArenas, "MALLOC_ARENA_MAX", "arena_max", "arenas");
  set(M_TRIM_THRESHOLD, kMallocTrimThreshold, "MALLOC_TRIM_THRESHOLD_", "trim_threshold", "trim threshold");
  set(M_MMAP_THRESHOLD, kMallocMapThreshold, "MALLOC_MMAP_THRESHOLD_", "mmap_threshold", "map threshold");
  line.pop_back();
  return line;
}

// The entry steps, in this order.
int Main(int argc, char** argv) {
  // Before any thread starts: the allocator's bounds, and room for every descriptor the
  // agent opens.
  std::string allocator = BoundAllocator();
  std::string limits = RaiseDescriptorLimit();
  PackageInit();
  LOG_INFO(limits);
  LOG_INFO(allocator);

  util::WaitGroup wg;  // raised by both local HTTP services while they serve
  dplane::InitPacketArcs();
  LOG_INFO("Starting Corvane Cloud Connect");
  auto [utunManual, utunIP] = parseCmdLineOptions(argc, argv);
  // A run killed before its clean-up left its routes and IPv6 switched off; the lock held now
  // says it has ended.
  platform::RemoveLeftoverRoutes();
  platform::AgentV6Switch().Restore();
  dplane::CeaInfo.SetState(dplane::kStatePreInitializing);
  dplanemgmt::LoginInfoRest.SetLoginState(dplanemgmt::kLoginStateLogout);
  if (util::ScaleTest) login::InitScaleTestRoutes();
  // The diagnostic shell, which also takes over SIGINT and SIGTERM.
  dplaneshell::InitializeRpcServer(wg);
  device::CaptureDeviceInventory();
  LOG_INFO("Device Profile: ", device::LogText(device::DevProfile.Core()));
  util::BindOsHooks(platform::LinuxOsHooks());
  util::InitializeNetworkUtilites();
  login::SetBrowserLauncher(platform::LaunchBrowser);
  if (util::PlatformSupportsMalware()) {
    dplane::InitMalwareDplane();
    device::InitMalwareMplane();
  }
  if (malwareEnabled) dplane::InitClamD();
  common::StartService(wg);
  common::StartIdpService(wg);
  if (utunManual > 0) utunTest(utunManual, utunIP);
  if (util::ScaleTest) device::PeriodicDeviceAttach();
  // Re-login after a reboot; it may call the local HTTP service, so it comes after it
  // (which listens once StartService has returned).
  device::CheckAutoLoginPostReboot();
  // The services never stop: the process ends through a signal or a fatal entry.
  wg.Wait();
  return 0;
}

}  // namespace cea
