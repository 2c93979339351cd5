#include "platform/linux/browser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/linux/commands.h"
#include "util/log.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";
// A launcher that has not ended by then is taken to be the browser itself, in the foreground.
constexpr auto kLaunchWait = std::chrono::seconds(5);
// Launchers still running after kLaunchWait, each with a thread that reaps it.
constexpr int kMaxPendingLaunchers = 8;
std::atomic<int> g_pending{0};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The full path of prog in kUserPath (prog itself when it holds a "/"), "" when not found.
std::string LookPath(const std::string& prog) {
  if (prog.empty()) return "";
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0 ? prog : "";
  std::stringstream ss(kUserPath);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = dir + "/" + prog;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::optional<DesktopSession> SessionOf(const std::string& user, const std::string& display) {
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res || pw.pw_uid == 0) return std::nullopt;
  DesktopSession s;
  s.uid = pw.pw_uid;
  s.gid = pw.pw_gid;
  s.user = user;
  s.home = pw.pw_dir ? pw.pw_dir : "/";
  s.display = display;
  std::string rt = "/run/user/" + std::to_string(s.uid);
  if (std::filesystem::is_directory(rt)) {
    s.runtimeDir = rt;
    if (std::filesystem::exists(rt + "/wayland-0")) s.waylandDisplay = "wayland-0";
  }
  return s;
}

}  // namespace

std::vector<std::string> ParseListSessions(std::string_view text) {
  std::vector<std::string> ids;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id;
    // It goes back to loginctl as an argument: nothing that reads as an option.
    if (ls >> id && id[0] != '-' &&
        id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") == std::string::npos)
      ids.push_back(id);
  }
  return ids;
}

bool ParseShowSession(std::string_view text, std::string& user, std::string& display) {
  std::istringstream in{std::string(text)};
  std::string line, active, remote, type, name, disp;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = Trim(line.substr(eq + 1));
    if (k == "Active") active = v;
    else if (k == "Remote") remote = v;
    else if (k == "Type") type = v;
    else if (k == "Name") name = v;
    else if (k == "Display") disp = v;
  }
  if (active != "yes" || remote == "yes" || (type != "x11" && type != "wayland") || name.empty() || name == "root")
    return false;
  user = name;
  display = disp;
  return true;
}

std::optional<DesktopSession> FindDesktopSession() {
  CommandResult list = RunCommand("loginctl", {"list-sessions", "--no-legend"}, std::chrono::seconds(5));
  if (list.error.empty()) {
    for (const auto& id : ParseListSessions(list.out)) {
      CommandResult show = RunCommand(
          "loginctl", {"show-session", id, "-p", "Name", "-p", "Type", "-p", "Active", "-p", "Remote", "-p", "Display"},
          std::chrono::seconds(5));
      std::string user, display;
      if (show.error.empty() && ParseShowSession(show.out, user, display)) {
        if (auto s = SessionOf(user, display)) return s;
      }
    }
  }
  // Without logind: the owner of a running X server's socket.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp/.X11-unix", ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    struct stat st{};
    // Anyone may create files in that directory; only a listening X server's socket counts.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid == 0) continue;
    struct passwd pw{};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &res) != 0 || !res) continue;
    if (auto s = SessionOf(pw.pw_name, ":" + name.substr(1))) return s;
  }
  return std::nullopt;
}

std::vector<std::string> DesktopEnvironment(const DesktopSession& s) {
  std::vector<std::string> env = {std::string("PATH=") + kUserPath, "HOME=" + s.home, "USER=" + s.user,
                                  "LOGNAME=" + s.user};
  if (!s.display.empty()) env.push_back("DISPLAY=" + s.display);
  // An X server started by a display manager or startx admits its user through this file.
  std::vector<std::string> xauths = {s.home + "/.Xauthority"};
  if (!s.runtimeDir.empty()) xauths.push_back(s.runtimeDir + "/gdm/Xauthority");
  for (const auto& xauth : xauths) {
    if (!s.display.empty() && std::filesystem::exists(xauth)) {
      env.push_back("XAUTHORITY=" + xauth);
      break;
    }
  }
  if (!s.waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + s.waylandDisplay);
  if (!s.runtimeDir.empty()) {
    env.push_back("XDG_RUNTIME_DIR=" + s.runtimeDir);
    if (std::filesystem::exists(s.runtimeDir + "/bus"))
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + s.runtimeDir + "/bus");
  }
  return env;
}

std::string LaunchBrowser(const std::vector<std::string>& argvIn, bool asDesktopUser) {
  if (argvIn.empty()) return "empty launch command";
  std::vector<std::string> argv = argvIn;
  std::string path = LookPath(argv[0]);
  if (path.empty() && argv[0] != "xdg-open") {
    LOG_INFOF("(LaunchBrowser) %s not found, using xdg-open", argv[0]);
    argv[0] = "xdg-open";
    path = LookPath(argv[0]);
  }
  if (path.empty()) return "launcher not found: " + argv[0];
  if (g_pending.load() >= kMaxPendingLaunchers) return "too many browser launches still running";

  std::optional<DesktopSession> session;
  std::vector<std::string> env;
  std::vector<gid_t> groups;
  if (asDesktopUser) {
    session = FindDesktopSession();
    if (!session) return "no graphical desktop session to open the browser in";
    env = DesktopEnvironment(*session);
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(session->user.c_str(), session->gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (getgrouplist(session->user.c_str(), session->gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }

  // Everything the child needs is prepared here: between fork and exec it may only make
  // async-signal-safe calls.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const char* home = session ? session->home.c_str() : "/";

  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The browser may outlive the agent: it must not keep the agent's sockets (the local
    // services' listeners among them) or files open.
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (session) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(session->gid) != 0 ||
          ::setuid(session->uid) != 0)
        ::_exit(126);
    }
    // In the user's home, else in "/"; where both fail it stays in the agent's folder.
    if (::chdir(home) != 0 && ::chdir("/") != 0) {
    }
    ::execve(path.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 126) return "could not switch to the desktop user";
        if (WEXITSTATUS(status) == 127) return "exec " + path + " failed";
        return "exit status " + std::to_string(WEXITSTATUS(status));
      }
      return "launcher ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (w < 0 && errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: the browser came up in the foreground. Reap it when it ends.
  g_pending.fetch_add(1);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_pending.fetch_sub(1);
  }).detach();
  return "";
}

}  // namespace platform
