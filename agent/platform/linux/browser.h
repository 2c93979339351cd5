// Opening a URL in the desktop user's browser. The agent runs as root without a display;
// the browser belongs to whoever sits at the active graphical session, so the launcher
// runs as that user with that session's display and bus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DesktopSession {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string home;
  std::string display;          // ":0"; empty on a Wayland-only session
  std::string waylandDisplay;   // "wayland-0" when that socket exists
  std::string runtimeDir;       // "/run/user/<uid>" when it exists
};

// One `loginctl show-session` answer ("Key=Value" lines): usable when the session is
// active, local, graphical (x11 or wayland) and not root's. Fills user and display.
bool ParseShowSession(std::string_view text, std::string& user, std::string& display);
// Session ids of `loginctl list-sessions --no-legend`.
std::vector<std::string> ParseListSessions(std::string_view text);

// The active graphical session's user, found through logind, else through the owner of
// an X server socket; nullopt when nobody is logged in graphically.
std::optional<DesktopSession> FindDesktopSession();

// The launcher's environment for that session: a plain PATH, HOME, USER, LOGNAME, and
// DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS where known.
std::vector<std::string> DesktopEnvironment(const DesktopSession& s);

// Runs argv (argv[0] looked up in PATH; an unknown program other than "xdg-open" is
// replaced by "xdg-open") as the desktop user when asDesktopUser, else as the agent.
// Success when it exits 0 within a few seconds or is still running then (a browser that
// stays in the foreground); it is reaped later. "" on success, else the error.
std::string LaunchBrowser(const std::vector<std::string>& argv, bool asDesktopUser);

}  // namespace platform
