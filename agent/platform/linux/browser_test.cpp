#include "platform/linux/browser.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "util/testutil.h"

namespace platform {
namespace {

TEST(DesktopSessionParse, ShowSessionTable) {
  struct {
    const char* what;
    const char* text;
    bool ok;
    const char* user;
    const char* display;
  } cases[] = {
      {"active local x11", "Name=alice\nType=x11\nActive=yes\nRemote=no\nDisplay=:0\n", true, "alice", ":0"},
      {"wayland without display", "Name=bob\nType=wayland\nActive=yes\nRemote=no\nDisplay=\n", true, "bob", ""},
      {"inactive", "Name=alice\nType=x11\nActive=no\nRemote=no\nDisplay=:0\n", false, "", ""},
      {"text console", "Name=alice\nType=tty\nActive=yes\nRemote=no\n", false, "", ""},
      {"remote", "Name=alice\nType=x11\nActive=yes\nRemote=yes\nDisplay=:10\n", false, "", ""},
      {"root's session", "Name=root\nType=x11\nActive=yes\nRemote=no\nDisplay=:0\n", false, "", ""},
      {"no name", "Type=x11\nActive=yes\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string user, display;
    EXPECT_EQ(ParseShowSession(c.text, user, display), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(display, c.display);
    }
  }
  EXPECT_EQ(ParseListSessions("      2 1000 alice seat0 tty2\n     c1  120 gdm   seat0 tty1\n\n;rm 0 x\n"),
            (std::vector<std::string>{"2", "c1"}));
  // An id goes back to the command as an argument: one that reads as an option is skipped.
  EXPECT_EQ(ParseListSessions("-\n--help 0 x\n-p 1 y\nc-2_x 3 z\n"), (std::vector<std::string>{"c-2_x"}));
}

TEST(BrowserLaunch, ArgumentListStatusAndEnvironment) {
  util::testing::TempDir dir;
  std::string script = dir.path() + "/launch";
  std::string out = dir.path() + "/args";
  util::testing::WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + out + "\nexit \"${EXIT_WITH:-0}\"\n");
  ::chmod(script.c_str(), 0755);

  // The URL reaches the launcher as one argument, shell characters and all.
  EXPECT_EQ(LaunchBrowser({script, "https://x/a?b=1&c=$(id);d"}, false), "");
  EXPECT_EQ(util::testing::ReadFile(out), "https://x/a?b=1&c=$(id);d|");

  // Nothing of the agent stays open in the browser, which may outlive it.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec, like a socket another library made
  ASSERT_GE(leaked, 3);
  util::testing::WriteFile(script, "#!/bin/sh\nls /proc/$$/fd > " + out + "\n");
  EXPECT_EQ(LaunchBrowser({script, "https://x/"}, false), "");
  std::string fds = util::testing::ReadFile(out);
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find("2\n"), std::string::npos) << fds;
  ::close(leaked);
  util::testing::WriteFile(script, "#!/bin/sh\nexit \"${EXIT_WITH:-0}\"\n");

  ::setenv("EXIT_WITH", "3", 1);
  EXPECT_EQ(LaunchBrowser({script, "https://x/"}, false), "exit status 3");
  ::unsetenv("EXIT_WITH");

  DesktopSession s;
  s.user = "alice";
  s.home = "/home/alice";
  s.display = ":1";
  auto env = DesktopEnvironment(s);
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/alice"), env.end());
  for (const auto& e : env) EXPECT_NE(e.rfind("LD_", 0), 0u) << e;
}

// Without logind, the owner of an X server's socket is the desktop user; the launcher runs as
// that user, with that display, never as root.
TEST(BrowserLaunch, RunsAsTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  if (FindDesktopSession()) GTEST_SKIP() << "a real desktop session is present";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  ::mkdir("/tmp/.X11-unix", 01777);
  // A display number of our own: free, and unlikely to be chosen by an X server meanwhile.
  int display = 700 + ::getpid() % 200;
  std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
  ASSERT_NE(::access(sock.c_str(), F_OK), 0) << sock << " exists";
  // A plain file there is not an X server.
  util::testing::WriteFile(sock, "");
  ASSERT_EQ(::chown(sock.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(FindDesktopSession());
  ::unlink(sock.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::chown(sock.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  auto s = FindDesktopSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uid, nobody->pw_uid);
  EXPECT_EQ(s->display, ":" + std::to_string(display));

  util::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string script = dir.path() + "/launch";
  util::testing::WriteFile(script, "#!/bin/sh\necho \"$(id -u) $(id -g) $DISPLAY $1\" > " + dir.path() + "/out\n");
  ::chmod(script.c_str(), 0755);
  EXPECT_EQ(LaunchBrowser({script, "https://x/"}, true), "");
  EXPECT_EQ(util::testing::ReadFile(dir.path() + "/out"),
            std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_gid) + " :" + std::to_string(display) +
                " https://x/\n");
  ::close(fd);
  ::unlink(sock.c_str());
}

}  // namespace
}  // namespace platform
