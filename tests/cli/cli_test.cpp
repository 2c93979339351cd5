// The real agent binary against a table of command lines: exit status, standard output
// and standard error, run as root and as an unprivileged user, and the single-instance
// lock. Each run gets its own application data directory through CEA_CONF_BASE_DIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = CEA_AGENT_PATH;
const std::string kRootNote = "level=info msg=\"Running as Admin/root\"";
const std::string kNotRoot = "level=fatal msg=\"Not running with root/admin privileges\"\n";
const std::string kLockMsg = "level=fatal msg=\"Another instance may be running. Exit Process\"\n";
// Printed once start-up has passed the command line; the agent then runs on.
const std::string kStarted = "msg=\"cCP Base URL: ";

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
    std::vector<std::string> argv;
    if (unprivileged) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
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

  // Waits until the agent ends or, when marker is not empty, prints marker on standard
  // output. Returns false on time-out.
  bool Wait(const std::string& marker, std::chrono::seconds limit = 20s) {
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

Result RunAgent(const std::vector<std::string>& args, const std::string& confDir, bool unprivileged = false) {
  Agent a(args, confDir, unprivileged);
  EXPECT_TRUE(a.Wait(kStarted)) << "agent neither ended nor started";
  return a.Finish();
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += a + " ";
  return s;
}

// As root: one application data directory for the whole table, so rows see what
// earlier rows stored.
TEST(AgentCommandLine, AsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  TempDir conf;
  const std::string props = conf.path() + "/Corvane/cvc/config.properties";
  const std::string usage = Usage();
  constexpr int kRuns = -2;  // started and ran on (or ended with status 0 after start-up)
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
      {{"scaleTest", "-cCPBaseUrl", "ftp://x"}, kRuns, "[Setting from Last-Saved-Line ", "",
       "https://Cloud.Example:8443"},
      {{"-cCPBaseUrl", "NONE"}, kRuns, "\nNote - 'cCPBaseUrl' has to be configured before login\n", "", ""},
      {{"--utunmanual=1", "-utunip", "not-an-address"}, 3, "level=error msg=\"Illegal tunnel IP address\"", "",
       ""},
  };
  for (const auto& c : cases) {
    Result r = RunAgent(c.args, conf.path());
    std::string what = Join(c.args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
    EXPECT_EQ(r.out.rfind("init utils - 1\n[writer Success]\n", 0), 0u) << what;
    EXPECT_NE(r.err.find(kRootNote), std::string::npos) << what;
    if (c.status == kRuns) {
      EXPECT_TRUE(r.running || r.status == 0) << what;
      EXPECT_NE(r.out.find("level=info msg=\"Starting Corvane Cloud Connect\""), std::string::npos) << what;
    } else {
      EXPECT_FALSE(r.running) << what;
      EXPECT_EQ(r.status, c.status) << what;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what;
    EXPECT_TRUE(EndsWith(r.err, c.errTail)) << what;
    std::string stored = ReadFile(props);
    if (c.stored.empty()) EXPECT_EQ(stored.find("cCPBaseUrl="), std::string::npos) << what << stored;
    else EXPECT_NE(stored.find("cCPBaseUrl=" + c.stored + "\n"), std::string::npos) << what << stored;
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

  // A running agent holds the lock for as long as it lives.
  Agent first({}, conf.path(), false);
  ASSERT_TRUE(first.Wait(kStarted));
  if (first.Running()) {
    Result second = RunAgent({}, conf.path());
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(EndsWith(second.err, kLockMsg)) << second.err;
    EXPECT_TRUE(first.Running());
  } else {
    // Without a running service the agent ends after start-up, and with it the lock.
    EXPECT_EQ(first.Finish().status, 0);
  }
}

}  // namespace
