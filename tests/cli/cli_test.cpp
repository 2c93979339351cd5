// The real agent binary against a table of command lines: exit status, standard output
// and standard error, run as root and as an unprivileged user, and the single-instance
// lock; then a running agent: its local services, the manual TUN and the end by signal.
// Each run gets its own application data directory through CEA_CONF_BASE_DIR. The whole
// test process moves into a network namespace of its own first, so the agents it starts
// never meet other programs on their fixed ports and their TUN devices stay inside it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// A private network namespace with its loopback up, for the test process (the main thread,
// which starts every agent and makes every request) and everything it starts.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("CEA_AGENT_PATH")) << "CEA_AGENT_PATH names no agent binary (run through ctest)";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno) << " (runs as root)";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
    ::close(fd);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};
const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent binary under test, from the environment the test runs in (its CMake properties).
const std::string kAgent = [] {
  const char* path = std::getenv("CEA_AGENT_PATH");
  return std::string(path ? path : "");
}();
const std::string kRootNote = "level=info msg=\"Running as Admin/root\"";
const std::string kNotRoot = "level=fatal msg=\"Not running with root/admin privileges\"\n";
const std::string kLockMsg = "level=fatal msg=\"Another instance may be running. Exit Process\"\n";
// Printed once start-up has passed the command line; the agent then runs on.
const std::string kStarted = "msg=\"cCP Base URL: ";
// Printed once both local services have started; the manual TUN comes right after.
const std::string kServing = "msg=\"Spawning CEA local IDP Service at port :9092\"";

std::string Usage() {
  return "Usage of " + kAgent +
         ":\n"
         "  -cCPBaseUrl string\n"
         "    \tSpecify cCP base Url (Required at least once)\n"
         "  -clusterName string\n"
         "    \tSpecify Cluster Name\n"
         "  -hbInterval int\n"
         "    \tSpecify Heartbeat interval in seconds (min 5 seconds) (default 10)\n"
         "  -loglevel int\n"
         "    \tSpecify log level, 0-Panic, 1-Fatal, 2-Error, 3-Warn, 4-Info, 5-Debug, 6-Trace (default 4)\n"
         "  -tlsAddr string\n"
         "    \tSpecify TLS Server IP (default \"0.0.0.0\")\n"
         "  -user string\n"
         "    \tSpecify auto-login user\n"
         "  -utunip string\n"
         "    \tSpecify uTun IP, in case utunmanual is set (default \"172.16.50.100\")\n"
         "  -utunmanual int\n"
         "    \tSpecify 1 to autocreate uTun interface after launch\n"
         "  -version\n"
         "    \tVersion\n"
         "  -virusscan\n"
         "    \tEnable Malware and Virus Scan\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cea-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Result {
  bool running = false;  // still running when the test stopped it
  int status = -1;       // exit status when it ended by itself
  std::string out, err;
};

// A started agent whose outputs go to files.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const std::string& confDir, bool unprivileged) : dir_() {
    // An agent never outlives a test run that was cut off.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--pdeathsig=KILL"};
    if (unprivileged) argv.insert(argv.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.push_back(kAgent);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The geolocation services point at a closed loopback port: start-up never waits on
    // the internet.
    std::vector<std::string> env = {"CEA_CONF_BASE_DIR=" + confDir,
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "TZ=UTC",
                                    "CEA_GEO_PRIMARY_URL=http://127.0.0.1:1",
                                    "CEA_GEO_ALTERNATE_URL=http://127.0.0.1:1",
                                    "CEA_GEO_ECHO_URL=http://127.0.0.1:1"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Agent() { Stop(); }

  std::string Out() const { return ReadFile(dir_.path() + "/out"); }
  std::string Err() const { return ReadFile(dir_.path() + "/err"); }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once Wait or Running has seen the agent end; -1 before.
  int Status() const { return status_; }

  // Waits until the agent ends or, when marker is not empty, prints marker on standard
  // output. Returns false on time-out.
  bool Wait(const std::string& marker, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Reap(false)) return true;
      if (!marker.empty() && Out().find(marker) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Running() { return pid_ > 0 && !Reap(false); }

  Result Finish() {
    Result r;
    r.running = Running();
    Stop();
    r.status = status_;
    r.out = Out();
    r.err = Err();
    return r;
  }

 private:
  bool Reap(bool block) {
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t p = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (p != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap(true);
      status_ = -1;
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs the agent until it ends or, with a marker, until it prints the marker.
Result RunAgent(const std::vector<std::string>& args, const std::string& confDir, bool unprivileged = false,
                const std::string& marker = kStarted) {
  Agent a(args, confDir, unprivileged);
  EXPECT_TRUE(a.Wait(marker)) << "agent neither ended nor started";
  return a.Finish();
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += a + " ";
  return s;
}

struct Reply {
  long code = 0;  // 0: no HTTP answer
  std::string body, error;
};

size_t Collect(char* p, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(p, size * n);
  return size * n;
}

// One GET; with caFile, over TLS checked against that certificate.
Reply Get(const std::string& url, const std::string& caFile = "") {
  Reply r;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.code);
  r.error = err;
  curl_easy_cleanup(h);
  return r;
}

// Polls cond until it holds or limit passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// "name address" of every TUN interface ("utun..." links) in this namespace.
std::vector<std::string> TunLinks() {
  std::vector<std::string> links;
  struct if_nameindex* all = ::if_nameindex();
  if (all == nullptr) return links;
  for (auto* i = all; i->if_index != 0; ++i) {
    std::string name = i->if_name;
    if (name.rfind("utun", 0) != 0) continue;
    std::string addr;
    struct ifaddrs* ifa = nullptr;
    if (::getifaddrs(&ifa) == 0) {
      for (auto* p = ifa; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || name != p->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, text, sizeof text);
        addr = text;
      }
      ::freeifaddrs(ifa);
    }
    links.push_back(name + " " + addr);
  }
  ::if_freenameindex(all);
  return links;
}

// As root: one application data directory for the whole table, so rows see what
// earlier rows stored.
TEST(AgentCommandLine, AsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  TempDir conf;
  const std::string props = conf.path() + "/Corvane/cvc/config.properties";
  const std::string usage = Usage();
  constexpr int kRuns = -2;  // started and ran on
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;      // standard output must contain this
    std::string errTail;  // standard error must end with this
    std::string stored;   // the stored base URL afterwards
  } cases[] = {
      {{"-version"}, 0, "Corvane Meridian Connect Agent, Version  1.2.0\n", "", ""},
      // Nothing of the command line is applied with -version.
      {{"-cCPBaseUrl", "https://never.example", "-version"}, 0, "Version  1.2.0\n", "", ""},
      {{"-h"}, 0, "", usage, ""},
      {{"--help", "-bogus"}, 0, "", usage, ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage, ""},
      {{"-loglevel", "high"}, 2, "", "invalid value \"high\" for flag -loglevel: parse error\n" + usage, ""},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\n" + usage, ""},
      {{"-hbInterval"}, 2, "", "flag needs an argument: -hbInterval\n" + usage, ""},
      {{"-cCPBaseUrl", "ftp://cloud.example"}, 1, "[Bad cCPBaseUrl - Exiting]\n", "", ""},
      {{"-cCPBaseUrl=https://u:p@Cloud.Example:8443/a?b#c"},
       kRuns,
       "[Setting cCPBase URL from CMD-Line (after parsing): https://Cloud.Example:8443]\n",
       "",
       "https://Cloud.Example:8443"},
      {{}, kRuns, "[Setting from Last-Saved-Line  https://Cloud.Example:8443]\n", "", "https://Cloud.Example:8443"},
      // Options after the first positional word are not parsed.
      {{"scaleTest", "-cCPBaseUrl", "ftp://x"},
       kRuns,
       "[Setting from Last-Saved-Line ",
       "",
       "https://Cloud.Example:8443"},
      {{"-cCPBaseUrl", "NONE"}, kRuns, "\nNote - 'cCPBaseUrl' has to be configured before login\n", "", ""},
      {{"--utunmanual=1", "-utunip", "not-an-address"}, 3, "level=error msg=\"Illegal tunnel IP address\"", "", ""},
  };
  for (const auto& c : cases) {
    Result r = RunAgent(c.args, conf.path(), false, c.status == kRuns ? kStarted : "");
    std::string what = Join(c.args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
    EXPECT_EQ(r.out.rfind("init utils - 1\n[writer Success]\n", 0), 0u) << what;
    EXPECT_NE(r.err.find(kRootNote), std::string::npos) << what;
    if (c.status == kRuns) {
      EXPECT_TRUE(r.running) << what;
      EXPECT_NE(r.out.find("level=info msg=\"Starting Corvane Cloud Connect\""), std::string::npos) << what;
    } else {
      EXPECT_FALSE(r.running) << what;
      EXPECT_EQ(r.status, c.status) << what;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what;
    // A bad manual TUN address is refused only once the local services have started.
    if (c.status == 3) {
      EXPECT_LT(r.out.find(kServing), r.out.find(c.out)) << what;
    }
    EXPECT_TRUE(EndsWith(r.err, c.errTail)) << what;
    std::string stored = ReadFile(props);
    if (c.stored.empty())
      EXPECT_EQ(stored.find("cCPBaseUrl="), std::string::npos) << what << stored;
    else
      EXPECT_NE(stored.find("cCPBaseUrl=" + c.stored + "\n"), std::string::npos) << what << stored;
  }

  // What start-up leaves behind: the log with its link, the lock, an empty message list
  // and the device UUID.
  const std::string app = conf.path() + "/Corvane/cvc";
  std::string link = fs::read_symlink(app + "/log/cea").string();
  EXPECT_EQ(link.rfind("cea_", 0), 0u) << link;
  EXPECT_TRUE(EndsWith(link, ".log")) << link;
  EXPECT_NE(ReadFile(app + "/log/cea").find("msg=\"Starting Corvane Cloud Connect\" func=Main"), std::string::npos);
  EXPECT_EQ(fs::status(app + "/single-instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(app + "/messages.txt"), 0u);
  EXPECT_NE(ReadFile(app + "/config.properties").find("cvcUuid="), std::string::npos);
}

TEST(AgentCommandLine, UnprivilegedUserIsRefusedBeforeAnything) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root to switch users";
  TempDir conf;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-version"}, {"-h"}, {"-bogus"}}) {
    Result r = RunAgent(args, conf.path(), true);
    std::string what = Join(args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
    EXPECT_FALSE(r.running) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "init utils - 1\n") << what;
    EXPECT_TRUE(EndsWith(r.err, kNotRoot)) << what;
    EXPECT_EQ(r.err.rfind("time=\"", 0), 0u) << what;
  }
  EXPECT_FALSE(fs::exists(conf.path() + "/Corvane")) << "nothing is created";
}

TEST(AgentCommandLine, UnusableDirectoriesEndWithStatusOne) {
  TempDir conf;
  struct Case {
    std::string blocker;  // a plain file where the directory belongs
    std::string message;
  } cases[] = {
      {"/Corvane", "level=fatal msg=\"unable to create app-config dir: "},
      {"/Corvane/cvc/log", "level=fatal msg=\"unable to create app-log dir: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(conf.path() + "/Corvane");
    fs::create_directories(fs::path(conf.path() + c.blocker).parent_path());
    std::ofstream(conf.path() + c.blocker) << "not a directory";
    Result r = RunAgent({}, conf.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(AgentCommandLine, SecondInstanceIsRefused) {
  TempDir conf;
  const std::string app = conf.path() + "/Corvane/cvc";
  const std::string lock = app + "/single-instance.lock";

  // Another process holds the lock.
  fs::create_directories(app);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto before = fs::last_write_time(lock);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-version"}}) {
    Result r = RunAgent(args, conf.path());
    std::string what = Join(args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "init utils - 1\n") << what;
    EXPECT_TRUE(EndsWith(r.err, kLockMsg)) << what;
  }
  EXPECT_EQ(ReadFile(lock), "x");
  EXPECT_EQ(fs::last_write_time(lock), before);
  ::close(fd);

  // The lock is free again once its holder is gone.
  Result r = RunAgent({"-version"}, conf.path());
  EXPECT_EQ(r.status, 0) << r.err;

  // A running agent holds the lock for as long as it lives, and a second one leaves the
  // first and its services alone.
  Agent first({}, conf.path(), false);
  ASSERT_TRUE(first.Wait(kServing)) << first.Out() << first.Err();
  ASSERT_TRUE(first.Running()) << first.Out() << first.Err();
  Result second = RunAgent({}, conf.path());
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_TRUE(EndsWith(second.err, kLockMsg)) << second.err;
  EXPECT_EQ(second.out, "init utils - 1\n") << second.out;
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Get("http://127.0.0.1:9091/").code, 200);
}

// What ip prints for args (with its errors) and whether it succeeded, in this namespace.
std::pair<bool, std::string> Ip(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("ip " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return {false, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

// A killed agent leaves the host routes it had marked as its own (routing protocol 167); the
// next start removes those before it adds any, and never a route of anyone else's: not one
// with another protocol, not one of another table. A start refused because an agent runs
// leaves that agent's routes alone.
TEST(RunningAgent, StartRemovesOnlyTheMarkedRoutesAKilledRunLeft) {
  for (const char* cmd : {"link add cea_d0 type veth peer name cea_d1", "link set cea_d1 up", "link set cea_d0 up",
                          "addr add 10.78.0.2/24 dev cea_d0",
                          "-6 addr add 2001:db8:78::2/64 dev cea_d0 nodad",
                          // Others' routes.
                          "route add 198.51.100.7/32 via 10.78.0.1 dev cea_d0 metric 50",
                          "route add 198.51.100.9/32 via 10.78.0.1 dev cea_d0 proto static",
                          "route add 198.51.100.11/32 via 10.78.0.1 dev cea_d0 table 100 proto 167",
                          "-6 route add 2001:db8:99::6/128 via 2001:db8:78::1 dev cea_d0"}) {
    auto [ok, out] = Ip(cmd);
    ASSERT_TRUE(ok) << "ip " << cmd << ": " << out;
  }
  struct Cleanup {
    ~Cleanup() { Ip("link del cea_d0"); }
  } cleanup;
  const std::vector<std::string> ours = {"route replace 198.51.100.7/32 via 10.78.0.1 dev cea_d0 proto 167",
                                         "-6 route replace 2001:db8:99::5/128 via 2001:db8:78::1 dev cea_d0 proto 167"};
  auto leave = [&] {
    for (const auto& cmd : ours) {
      auto [ok, out] = Ip(cmd);
      ASSERT_TRUE(ok) << "ip " << cmd << ": " << out;
    }
  };
  auto routes = [] { return Ip("-4 route show table all").second + Ip("-6 route show").second; };
  const std::vector<std::string> others = {
      "198.51.100.7 via 10.78.0.1 dev cea_d0 metric 50", "198.51.100.9 via 10.78.0.1 dev cea_d0 proto static",
      "198.51.100.11 via 10.78.0.1 dev cea_d0 table 100 proto 167", "2001:db8:99::6 via 2001:db8:78::1 dev cea_d0"};
  const std::vector<std::string> marked = {"198.51.100.7 via 10.78.0.1 dev cea_d0 proto 167",
                                           "2001:db8:99::5 via 2001:db8:78::1 dev cea_d0 proto 167"};
  leave();
  TempDir conf;
  Agent first({}, conf.path(), false);
  ASSERT_TRUE(first.Wait(kServing)) << first.Out() << first.Err();
  std::string now = routes();
  for (const auto& r : marked) EXPECT_EQ(now.find(r), std::string::npos) << r << " outlived the start:\n" << now;
  for (const auto& r : others) EXPECT_NE(now.find(r), std::string::npos) << r << " missing from\n" << now;
  EXPECT_NE(first.Out().find("msg=\"Removed 2 routes left by an earlier run\""), std::string::npos) << first.Out();

  // The routes of the running agent stay when a second start is refused.
  leave();
  Result second = RunAgent({}, conf.path());
  EXPECT_EQ(second.status, 1) << second.err;
  now = routes();
  for (const auto& r : marked) EXPECT_NE(now.find(r), std::string::npos) << r << " missing from\n" << now;
  EXPECT_TRUE(first.Running());
}

// A UDP socket on a loopback address that stands in for a binding server.
class BindingServer {
 public:
  explicit BindingServer(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The agent's tunnel sockets hold the same port on the wildcard address.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(6080);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BindingServer() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next datagram, or empty after limit (at least 1 s).
  std::string Receive(std::chrono::seconds limit) {
    if (limit < 1s) limit = 1s;
    timeval tv = {static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string Hex(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// A running agent: both local services answer, the manual TUN is up with its address and
// its binding-request client reaches the server of the command line, and a signal removes
// the TUN, stores the time and ends the agent with status 0.
TEST(RunningAgent, ServesUntilSignalled) {
  struct Case {
    int sig;
    std::vector<std::string> args;
    std::string tunAddr;  // the manual TUN's address; empty: no TUN
  } cases[] = {
      {SIGTERM,
       {"-utunmanual", "1", "-utunip", "10.77.0.9", "-tlsAddr", "127.0.0.2", "-clusterName", "edge-1"},
       "10.77.0.9"},
      {SIGINT, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    BindingServer binding("127.0.0.2");
    ASSERT_TRUE(binding.ok()) << std::strerror(errno);
    TempDir conf;
    const std::string app = conf.path() + "/Corvane/cvc";
    Agent a(c.args, conf.path(), false);
    ASSERT_TRUE(a.Wait(kServing)) << a.Out() << a.Err();
    ASSERT_TRUE(a.Running()) << a.Out() << a.Err();

    // Package start-up runs in its order before the entry point's first entry.
    std::string out = a.Out();
    size_t utils = out.find("init utils - 1\n"), dplane = out.find("\ninit pktInfra\n"),
           entry = out.find("msg=\"Starting Corvane Cloud Connect\"");
    EXPECT_TRUE(utils == 0 && dplane != std::string::npos && entry != std::string::npos && dplane < entry) << out;

    // The TLS service and the manual TUN start right after that line.
    const std::string ca = app + "/localhost-cert.pem";
    const std::string tlsUrl = "https://localhost:9092/debug/pprof/cmdline";
    EXPECT_TRUE(Eventually([&] { return Get(tlsUrl, ca).code != 0; }));
    if (!c.tunAddr.empty()) {
      Eventually([&] { return TunLinks() == std::vector<std::string>{"utun0 " + c.tunAddr}; });
    }

    Reply root = Get("http://127.0.0.1:9091/");
    EXPECT_EQ(root.code, 200);
    EXPECT_EQ(root.body, "RootHandler\n");
    Reply unknown = Get("http://127.0.0.1:9091/no/such/route");
    EXPECT_EQ(unknown.code, 404);
    EXPECT_EQ(unknown.body, "404 page not found\n");
    // The TLS service proves the identity it created for localhost.
    Reply tls = Get(tlsUrl, ca);
    EXPECT_EQ(tls.code, 200) << tls.error;
    EXPECT_NE(tls.body.find(kAgent), std::string::npos) << tls.body;
    EXPECT_EQ(Get("http://127.0.0.1:9092/debug/pprof/cmdline").code, 0) << "plain HTTP on the TLS port";

    std::vector<std::string> tuns = TunLinks();
    if (c.tunAddr.empty()) {
      EXPECT_TRUE(tuns.empty());
    } else {
      ASSERT_EQ(tuns.size(), 1u);
      EXPECT_EQ(tuns[0], "utun0 " + c.tunAddr);
    }

    if (!c.tunAddr.empty()) {
      // The first cycle comes one interval (10 s) after the start: a Binding Request of 40
      // bytes after the header, with the TUN address, node id 99 and the cluster name.
      std::string req = binding.Receive(60s);
      EXPECT_EQ(Hex(req.substr(0, 8)), "0001002021129442") << Hex(req);
      EXPECT_EQ(Hex(req.substr(20)),
                "00040008000017c00a4d0009"  // source address 10.77.0.9
                "8022000400000063"          // node id 99
                "80230008656467652d310000"  // "edge-1", zero padded
                )
          << Hex(req);
    }

    long before = static_cast<long>(::time(nullptr));
    a.Signal(c.sig);
    ASSERT_TRUE(a.Wait("", 60s)) << "still running after the signal";
    EXPECT_FALSE(a.Running());
    EXPECT_EQ(a.Status(), 0) << a.Out() << a.Err();
    out = a.Out();
    EXPECT_NE(out.find("msg=\"Signal received, cleaning up\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Cleanup Done in signal handler\""), std::string::npos) << out;
    EXPECT_TRUE(TunLinks().empty()) << "the TUN outlived the agent";
    std::string props = ReadFile(app + "/config.properties");
    auto at = props.find("signalHdlrTime=");
    ASSERT_NE(at, std::string::npos) << props;
    long stored = std::stol(props.substr(at + std::strlen("signalHdlrTime=")));
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, static_cast<long>(::time(nullptr)));
    EXPECT_EQ(Get("http://127.0.0.1:9091/").code, 0) << "the service outlived the agent";
  }
}

}  // namespace
