// The login and logout side of the agent's local services: the browser login start, the
// identity provider's callback, the logout routes, the identity provider's error page,
// the companion service's health ping and the scale-test routes, with the pages, the
// loopback test and the browser launch they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"

namespace login {

// Package start-up: builds the browser table and fills this package's rows of the route
// table, all but the scale-test rows.
void Init();
// Fills the scale-test rows; the entry point calls it in scale-test mode only, so that
// nothing else can make synthetic sessions.
void InitScaleTestRoutes();

// Route handlers.
void DirectLogin(common::ResponseWriter& w, common::Request& r);
void AuthLogin(common::ResponseWriter& w, common::Request& r);
void DirectLogout(common::ResponseWriter& w, common::Request& r);
void DirectLogoutUsingBrowser(common::ResponseWriter& w, common::Request& r);
void ConnectLogout(common::ResponseWriter& w, common::Request& r);
void AuthError(common::ResponseWriter& w, common::Request& r);
void LocalSvcHealthPing(common::ResponseWriter& w, common::Request& r);
void ScaleTestLogin(common::ResponseWriter& w, common::Request& r);
void ScaleTestLogout(common::ResponseWriter& w, common::Request& r);

// The logout worker's work: clean-up, then the sign-out.
void logoutHandler();

// --- pages -----------------------------------------------------------------------------

// "<", ">", "&", quotes and apostrophes as character references.
std::string HtmlEscape(std::string_view s);
// The message page for msg1 (name is not shown). msg1 is escaped.
std::string htmlOut(std::string_view msg1, std::string_view name);
// The success page (the arguments are not shown).
std::string successPage(std::string_view name, std::string_view attrs);
// The error page of oper (shown in title case) for name with the error text e; every
// value is escaped.
std::string renderErrorPage(std::string_view name, std::string_view e, std::string_view oper);
// "login" -> "Login", "LOG in" -> "Log In".
std::string TitleCase(std::string_view s);
// "Content-Type" text/html UTF-8, "Cache-Control" no-cache, "Connection" keep-alive.
void setLocalResponseHeaders(common::ResponseWriter& w);
// The host part of remoteAddr ("host:port" or "[v6]:port") is "::1", "127.0.0.1" or "localhost".
bool isLocalhost(std::string_view remoteAddr);
// How the request shows that a page of another site made it, for the log: the browser's mark
// ("Sec-Fetch-Site: cross-site" or "same-site": a link, an image, a form), or else an Origin
// that is not the service's own ("Origin: https://...", also "null": a form or a script of a
// browser without the mark); "" otherwise. What the user starts (the client, an address typed
// or opened) is "none" with no Origin; the agent's own calls carry neither.
std::string FromAnotherSitesPage(const common::Request& r);
// Longest Origin text a refusal's log line shows.
inline constexpr size_t kOriginShown = 256;
// Starting or ending this machine's session, and what the agent opens in the desktop user's
// browser, are for root, the agent's user and the user at this machine's seat: every local
// account reaches the port. For any other peer this answers 403 with the message page and
// returns true, having changed nothing (the refusal is logged a few times a minute).
bool RefusedNotAtSeat(common::ResponseWriter& w, const common::Request& r, std::string_view page);
inline constexpr const char* kLoginNotStartedPage = "Login Request rejected! Login not started on this device";
inline constexpr const char* kLogoutNotStartedPage = "Logout Request rejected! Logout not started on this device";

// --- identity-provider session data ------------------------------------------------------

// Longest DATA text accepted before any decoding: a session token with its claims fits many
// times over, and it keeps one request from making the agent inflate a megabyte.
inline constexpr size_t kMaxDataChars = 32 * 1024;

// What the callback reads of DATA.
struct SessionData {
  bool ok = false;      // DATA decoded to an object with a text "id" and a usable "exp"
  std::string error;    // why not, when !ok
  std::string token;    // "id"
  bool hasSessionId = false;
  std::string sessionId;  // "sessionId" when text
  std::string accountId;  // "email" up to the first "@"; empty without a text "email"
  bool hasExp = false;    // "exp" is an object with a numeric "epochSecond"
  int64_t exp = 0;        // that number truncated toward zero
  std::string redactedJson;  // the object as JSON with "id" masked, for the log (4 KiB at most)
};
// Standard base64 (with padding) of gzip of a JSON object -> what the callback reads.
// Bounded: kMaxDataChars of text, then util::GzB64ToMap's bounds.
SessionData ParseSessionData(std::string_view data);

// --- browsers --------------------------------------------------------------------------

// The browser a User-Agent names: "Chrome", "Firefox", "Safari", "Opera", "Brave", "Edge",
// "Chromium", "HeadlessChrome", ...; "" when none is recognised.
std::string BrowserNameFromUserAgent(std::string_view userAgent);
// Browser name -> the launcher program that opens a URL in that browser.
const std::map<std::string, std::string>& browserApp();
// The command that opens url: the test launcher named by CEA_BROWSER_LAUNCHER when set,
// else the program of the property "browserApp" when set, else "xdg-open"; url last.
std::vector<std::string> getBrowserLaunchCmd(const std::string& url);
// http or https with a host, and nothing a command line could take for an option or a
// second word (no blank, control character or leading "-").
bool IsBrowserUrl(std::string_view url);

// Opens a browser with the argument list argv (argv[0] the program); asDesktopUser runs it
// as the user of the active graphical session. Returns "" on success or the error text.
// Bound at start-up to the platform's implementation; tests swap it.
using BrowserLauncher = std::function<std::string(const std::vector<std::string>& argv, bool asDesktopUser)>;
void SetBrowserLauncher(BrowserLauncher fn);
// Runs the launch command for url once; "" on success, else the error text.
std::string LaunchBrowserOnce(const std::vector<std::string>& argv);

// --- state of this package -------------------------------------------------------------

// Unix seconds of the last accepted health ping of the companion service; 0 before it.
extern std::atomic<int64_t> LastPingFromWinSvc;
// A "Login in Progress" older than this (no callback came) no longer blocks a new login.
inline constexpr int64_t kLoginInProgressExpirySeconds = 60;
// How long after "/login" the identity provider's callback is taken: time for the user to
// sign in at the identity provider. A callback outside it, or with no "/login" before it,
// is refused: any web page could otherwise send the browser to the callback with session
// data of another account.
inline constexpr int64_t kLoginCallbackWindowSeconds = 300;
// Session tokens of accepted callbacks remembered, so that a callback cannot be replayed.
inline constexpr size_t kUsedTokensKept = 256;

namespace testing {
// Shortens the pause before the second launch attempt (10 s for "/login", 5 s for
// "/connect/logout").
void SetRetryDelayScale(double scale);
// Waits until the threads this package started (post-login and logout workers) are done.
void WaitForWorkers();
// Forgets the in-progress login time and the running-attach mark.
void Reset();
}  // namespace testing

}  // namespace login
