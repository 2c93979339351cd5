// Browsers: naming the browser of a User-Agent, the table of launcher programs, and the
// command that opens a URL. Commands are argument lists, never shell lines.
#include <cstdlib>
#include <mutex>
#include <string>

#include "login/login.h"
#include "util/log.h"
#include "util/props.h"

namespace login {

namespace {

// Only the start of a User-Agent is looked at; real ones are a few hundred characters.
constexpr size_t kMaxUserAgentChars = 1024;

std::mutex g_launcherMu;
BrowserLauncher g_launcher;

bool Has(std::string_view ua, std::string_view token) { return ua.find(token) != std::string_view::npos; }

}  // namespace

std::string BrowserNameFromUserAgent(std::string_view ua) {
  ua = ua.substr(0, kMaxUserAgentChars);
  // Most browsers also name the engines they are compatible with, so the specific
  // tokens are tested before the general ones.
  if (Has(ua, "Edg/") || Has(ua, "Edge/") || Has(ua, "EdgA/") || Has(ua, "EdgiOS/")) return "Edge";
  if (Has(ua, "OPR/") || Has(ua, "Opera")) return "Opera";
  if (Has(ua, "Brave")) return "Brave";
  if (Has(ua, "SamsungBrowser/")) return "Samsung Browser";
  if (Has(ua, "Firefox/") || Has(ua, "FxiOS/")) return "Firefox";
  if (Has(ua, "HeadlessChrome/")) return "HeadlessChrome";
  if (Has(ua, "Chromium/")) return "Chromium";
  if (Has(ua, "Chrome/") || Has(ua, "CriOS/")) return "Chrome";
  if (Has(ua, "Safari/") && Has(ua, "Version/")) return "Safari";
  return "";
}

const std::map<std::string, std::string>& browserApp() {
  // The programs that open a URL in each browser on this platform.
  static const std::map<std::string, std::string> table = {
      {"Safari", "epiphany-browser"}, {"Firefox", "firefox"},    {"Chrome", "google-chrome"},
      {"Opera", "opera"},             {"Brave", "brave-browser"},
  };
  return table;
}

std::vector<std::string> getBrowserLaunchCmd(const std::string& url) {
  if (const char* test = std::getenv("CEA_BROWSER_LAUNCHER"); test && *test) return {test, url};
  std::string app = util::GetAppProperty("browserApp");
  if (!app.empty()) return {app, url};
  return {"xdg-open", url};
}

bool IsBrowserUrl(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") rest = url.substr(7);
  else if (url.substr(0, 8) == "https://") rest = url.substr(8);
  else return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

void SetBrowserLauncher(BrowserLauncher fn) {
  std::lock_guard<std::mutex> lk(g_launcherMu);
  g_launcher = std::move(fn);
}

std::string LaunchBrowserOnce(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || !IsBrowserUrl(argv.back())) return "refused to open a URL that is not http or https";
  BrowserLauncher fn;
  {
    std::lock_guard<std::mutex> lk(g_launcherMu);
    fn = g_launcher;
  }
  if (!fn) return "no browser launcher";
  // The test launcher runs as the agent; a real browser belongs to the desktop's user.
  const char* test = std::getenv("CEA_BROWSER_LAUNCHER");
  bool asDesktopUser = !(test && *test && argv[0] == test);
  return fn(argv, asDesktopUser);
}

}  // namespace login
