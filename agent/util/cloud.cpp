/*
 * Sends the agent's HTTP requests with libcurl, one fresh easy handle per hop. PutPostData,
 * GetGeoData and ScaleTestLoopbackPost hand a request to Send, which loops over RunHop and decides
 * each redirect itself. RunHop may resolve the host through the resolver cache and pin the
 * addresses for curl, attaches the shared trust store through the SSL context callback, and
 * collects the reply into an Exchange through OnHeader and OnBody. State shared across requests is
 * the curl global-init flag, the per-CA-file store map and the one-refresh-at-a-time flag;
 * counters leave through the cloudhooks calls. The masking helpers prepare bodies for log lines.
 */
#include "util/cloud.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cloudhooks.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/oshooks.h"
#include "util/resolver.h"
#include "util/secrets.h"

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

// Chooses two things at once: whether RunHop looks the host up in the resolver cache, and which
// counter pair it reports to. Tls uses the cache only for https URLs, so a plain http cloud URL
// goes through curl's own resolution and reports no counters.
enum class Dialer {
  Tls,    // cloud requests: HTTPS through the resolver cache, TLS counters
  Plain,  // geolocation: every request through the resolver cache, HTTP counters
  None,   // system resolver, no counters
};

// Counts requests, not redirects followed: the first request plus nine redirects go out, and the
// tenth redirect received ends the request with an error.
constexpr int kMaxRedirects = 10;
// What an error shows of a redirect's target (the client takes header lines up to 100 KB).
constexpr size_t kMaxShownLocation = 256;

// Runs curl_global_init exactly once, on whichever thread sends first. Each entry point that uses
// curl calls this before any other curl function.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive comparison, byte by byte through tolower. Strings of different lengths
// are unequal without a scan.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Lowercases byte by byte so scheme and host compare whatever case the URL used, e.g. "HTTPS"
// becomes "https".
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// port is always text and, when the URL names none, holds the scheme's default, because the
// CURLOPT_RESOLVE entry needs an explicit port.
struct UrlParts {
  std::string scheme, host, port;
};

// "" on success; the URL must be absolute http or https with a valid host.
std::string ParseUrl(const std::string& url, UrlParts& out) {
  CURLU* u = curl_url();
  std::string err;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    err = "parse \"" + url + "\": invalid URL";
  } else {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    out.scheme = scheme ? Lower(scheme) : "";
    out.host = host ? Lower(host) : "";
    out.port = port ? port : "";
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    // The brackets come off so that IsValidHostName and IsValidIP see a bare address. The size
    // check leaves a host of just "[]" as it is.
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
      out.host = out.host.substr(1, out.host.size() - 2);
    }
    if (out.scheme != "http" && out.scheme != "https") {
      err = "unsupported protocol scheme \"" + out.scheme + "\"";
    } else if (!IsValidHostName(out.host)) {
      err = "parse \"" + url + "\": invalid host name";
    }
  }
  curl_url_cleanup(u);
  return err;
}

// Read again on every hop, so a change to CEA_EXTRA_CA_FILE takes effect on the next request.
// Unset and empty both give "", which means the system store alone.
std::string ExtraCaFile() {
  const char* v = std::getenv("CEA_EXTRA_CA_FILE");
  return v ? v : "";
}

// The trusted certificates: the system's store plus the extra CA file, built once per
// file and shared by every request (loading the system bundle costs tens of ms). Each
// handshake takes its own reference, so the stores are freed safely when the process ends.
struct StoreFree {
  void operator()(X509_STORE* st) const { X509_STORE_free(st); }
};

// Stores are keyed by CA file path, and each one is built once under the lock. If the file fails
// to load, unique_ptr frees the half-built store and nothing is cached, so the next handshake
// tries the load again. A null return makes UseTrustStore fail that handshake.
X509_STORE* TrustStore(const std::string& extraCa) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<X509_STORE, StoreFree>> stores;
  std::lock_guard<std::mutex> lk(mu);
  auto it = stores.find(extraCa);
  if (it != stores.end()) return it->second.get();
  std::unique_ptr<X509_STORE, StoreFree> st(X509_STORE_new());
  if (!st) return nullptr;
  X509_STORE_set_default_paths(st.get());
  if (!extraCa.empty() && X509_STORE_load_file(st.get(), extraCa.c_str()) != 1) {
    LOG_ERROR("Unable to load CA file ", extraCa);
    return nullptr;
  }
  // The map keeps ownership. The returned pointer stays valid because entries are never erased.
  return (stores[extraCa] = std::move(st)).get();
}

// curl calls this while setting up each TLS connection. userp is RunHop's caFile string, which is
// alive for the whole curl_easy_perform. SSL_CTX_set1_cert_store takes its own reference, so the
// map keeps its copy. CURLE_SSL_CACERT_BADFILE also counts as a failed handshake in RunHop's
// counters.
CURLcode UseTrustStore(CURL*, void* sslctx, void* userp) {
  X509_STORE* st = TrustStore(*static_cast<const std::string*>(userp));
  if (!st) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), st);
  return CURLE_OK;
}

// A one-shot refresh brought forward after a failed lookup; one at a time is enough.
std::atomic<bool> g_refreshRunning{false};

// exchange(true) lets only the first caller start a thread; failures that arrive while it runs are
// dropped, not queued. The detached thread clears the flag after Refresh returns, so a later
// failure can start another refresh. what must outlive the thread, and RunHop passes string
// literals.
void AdvanceRefresh(const char* what) {
  if (g_refreshRunning.exchange(true)) return;
  std::thread([what] {
    CallDnsRefreshCntr();
    LOG_INFO("Advancing DNS cache refresh for ", what, " ");
    corvaneResolver().Refresh(true);
    g_refreshRunning.store(false);
  }).detach();
}

// Replies are held in memory: their size is bounded per kind of request.
constexpr size_t kMaxCloudBody = 16 << 20;
constexpr size_t kMaxGeoBody = 64 << 10;
// Limits the header lines of the final reply only, because each new status line clears them. The
// 201st field aborts the transfer and marks it too large.
constexpr size_t kMaxHeaderFields = 200;

// Filled by OnHeader and OnBody during one curl_easy_perform. tooLarge tells RunHop that a
// callback stopped the transfer on purpose, so the error can name the limit instead of curl's
// generic write error.
struct Exchange {
  HttpResponse resp;
  std::string body;
  bool headersDone = false;
  size_t maxBody = kMaxCloudBody;
  bool tooLarge = false;
};

// curl calls this once per header line, line ending included, for every response in the transfer,
// interim ones too. Returning fewer bytes than it was given makes curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 100 Continue): start over.
    ex->resp = HttpResponse{};
    ex->headersDone = false;
    // For example, "HTTP/1.1 404 Not Found" gives rest "404 Not Found" and StatusCode 404. A
    // status line without a space leaves rest empty and StatusCode 0.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    ex->resp.StatusCode = std::atoi(std::string(rest.substr(0, 3)).c_str());
    ex->resp.Status = std::string(rest);
  } else if (line.empty()) {
    ex->headersDone = true;
  } else {
    // Lines without a colon are dropped. Repeated names are kept in arrival order, so Get returns
    // the first.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      if (ex->resp.Header.size() >= kMaxHeaderFields) {
        ex->tooLarge = true;
        return 0;  // ends the transfer
      }
      // Only leading blanks are trimmed, since the line ending is already gone. For example,
      // "Location:  /x" stores name "Location" and value "/x".
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      ex->resp.Header.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
  }
  return size * n;
}

// Checks the limit before appending, so the kept body never exceeds maxBody. With the 64 KiB
// limit, 60 KiB already kept plus an 8 KiB chunk fails the whole request instead of truncating.
// Because gzip is accepted, curl passes decoded data here, so the limit bounds the decompressed
// size.
size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->body.size() + size * n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, size * n);
  return size * n;
}

// One request of a redirect chain. Send rewrites method, body, url and sendSession between hops,
// and hasBody tells an empty body apart from no body.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  bool hasBody = false;
  bool sendSession = false;
};

// A non-empty error means there is no usable reply. Otherwise an empty redirect means ex holds the
// final response.
struct Outcome {
  Exchange ex;
  std::string error;
  std::string redirect;  // absolute URL of a redirect to follow
};

std::string ErrorText(const std::string& method, const std::string& url, CURLcode rc, const char* detail) {
  std::string d = detail && *detail ? detail : curl_easy_strerror(rc);
  std::string m = method.empty() ? "Get" : method.substr(0, 1) + Lower(method.substr(1));
  return m + " \"" + url + "\": " + d;
}

// Performs exactly one request and never follows redirects: curl only reports the Location target
// and Send decides what to do. After curl_easy_init succeeds, the handle and both header lists are
// freed on the single exit path.
Outcome RunHop(const Hop& hop, Dialer dialer, const std::string& sesHash, Clock::time_point deadline, bool hasTimeout,
               size_t maxBody) {
  Outcome out;
  out.ex.maxBody = maxBody;
  UrlParts u;
  if (std::string err = ParseUrl(hop.url, u); !err.empty()) {
    out.error = err;
    return out;
  }
  bool viaCache = dialer == Dialer::Plain || (dialer == Dialer::Tls && u.scheme == "https");
  const char* what = dialer == Dialer::Tls ? "HTTPS" : "HTTP";
  std::string resolveEntry;
  // IP literals skip the lookup: curl connects to them directly and needs no resolve entry.
  if (viaCache && !IsValidIP(u.host)) {
    // The host lookup counts against the request's time-out like connect, TLS and transfer.
    LookupResult lr = hasTimeout ? corvaneResolver().Lookup(u.host, deadline) : corvaneResolver().Lookup(u.host);
    if (!lr.error.empty()) {
      // The hook reports whether counters are bound. A cloud lookup failure is always logged; a
      // geolocation failure is logged only when the counters are bound.
      bool bound = CallDnsCacheResolverFailure(true);
      if (dialer == Dialer::Tls || bound) {
        LOG_INFO("DNS Cache resolver failed for ", what, " host ", u.host, "with error ", lr.error);
      }
      // A failed lookup also asks for an early background refresh before this request fails.
      AdvanceRefresh(what);
      out.error = ErrorText(hop.method, hop.url, CURLE_COULDNT_RESOLVE_HOST, lr.error.c_str());
      return out;
    }
    CallDnsCacheResolverFailure(false);
    resolveEntry = u.host + ":" + u.port + ":";
    for (size_t i = 0; i < lr.addrs.size(); ++i) {
      const std::string& a = lr.addrs[i];
      resolveEntry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
  }

  CURL* c = curl_easy_init();
  if (!c) {
    out.error = "cannot create HTTP client";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (hop.sendSession && !sesHash.empty()) headers = curl_slist_append(headers, ("Seshash: " + sesHash).c_str());
  // An empty Expect header stops curl from sending Expect: 100-continue with a body, so it never
  // waits for an interim reply first.
  headers = curl_slist_append(headers, "Expect:");
  if (!resolveEntry.empty()) resolve = curl_slist_append(resolve, resolveEntry.c_str());
  // caFile must stay alive until curl_easy_cleanup, because UseTrustStore reads it through
  // CURLOPT_SSL_CTX_DATA during the handshake.
  std::string caFile = ExtraCaFile();

  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-endpoint-agent");
  // The empty proxy and NOPROXY "*" keep proxy environment variables from rerouting the request,
  // so the pinned addresses are the ones dialled.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // Both the peer's certificate chain and its host name are checked; 2 is curl's host-match
  // setting.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl loads no CA file of its own: the shared store replaces it.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseTrustStore);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  if (hasTimeout) {
    // Each hop gets whatever time remains of the one overall deadline, so a redirect chain shares
    // a single budget. For example, 60 s minus 58.5 s already spent leaves 1500 ms. The minimum is
    // 1 ms because 0 would mean no time-out to curl.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  // NOBODY makes curl send HEAD without waiting for a body. Any method other than GET or HEAD is
  // sent verbatim through CUSTOMREQUEST.
  if (hop.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.hasBody) {
    // POSTFIELDS points into hop.body without copying, so hop must outlive curl_easy_perform. The
    // explicit size also allows a body of zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.ex);

  CURLcode rc = curl_easy_perform(c);
  // The number of new connections curl opened in this transfer; 0 means TCP never connected.
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  if (viaCache) {
    // A connection counts as made once TCP (and for HTTPS the TLS handshake) succeeded.
    bool handshakeFailed =
        rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    // A TLS failure after TCP connected counts as not made. Each transfer through the cache
    // reports one status, and a close only when the connection was made.
    bool made = connects > 0 && !handshakeFailed;
    if (dialer == Dialer::Tls) {
      CallTlsDialStatusCntr(made);
    } else {
      CallHttpDialStatusCntr(made);
    }
    if (made) {
      if (dialer == Dialer::Tls) {
        CallTlsDialCloseCntr();
      } else {
        CallHttpDialCloseCntr();
      }
    }
  }
  // tooLarge is checked first because a callback that returns 0 shows up from curl as a generic
  // write error.
  if (rc != CURLE_OK && out.ex.tooLarge) {
    out.error = ErrorText(hop.method, hop.url, rc, "response larger than the limit");
  } else if (rc != CURLE_OK) {
    out.error = ErrorText(hop.method, hop.url, rc, errbuf);
  } else {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    char* loc = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    // Only these five codes count as redirects. A 300, or a 3xx without a Location, comes back as
    // the final reply with its body.
    if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && loc && *loc) out.redirect = loc;
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return out;
}

// Sends the request and follows redirects as a browser-like client does: after 301, 302
// and 303 the request becomes a GET without body; 307 and 308 repeat method and body.
HttpResult Send(const std::string& method, const std::string& url, const std::string* body, const std::string& sesHash,
                Dialer dialer, std::chrono::milliseconds timeout, size_t maxBody = kMaxCloudBody) {
  GlobalInit();
  HttpResult res;
  // A zero or negative timeout means no limit: hasTimeout stays false, and RunHop then ignores the
  // deadline.
  bool hasTimeout = timeout.count() > 0;
  Clock::time_point deadline = Clock::now() + timeout;
  UrlParts first;
  // first keeps the original host for the session rule. An invalid URL fails in RunHop on the
  // first hop anyway.
  ParseUrl(url, first);
  // The session header is allowed on the first hop. Later hops can only turn it off, never back
  // on.
  Hop hop{method, url, body ? *body : "", body != nullptr, true};
  for (int hops = 0;; ++hops) {
    Outcome o = RunHop(hop, dialer, sesHash, deadline, hasTimeout, maxBody);
    if (!o.error.empty()) {
      res.error = o.error;
      return res;
    }
    if (o.redirect.empty()) {
      res.resp = std::move(o.ex.resp);
      res.body = std::move(o.ex.body);
      return res;
    }
    // The first hop has hops 0. When the tenth response is again a redirect, hops is 9 and the
    // request fails instead of sending an eleventh.
    if (hops + 1 >= kMaxRedirects) {
      res.error = ErrorText(method, o.redirect, CURLE_TOO_MANY_REDIRECTS, "stopped after 10 redirects");
      return res;
    }
    UrlParts here, next;
    // curl reports the redirect target as an absolute URL, so both URLs parse and their schemes
    // and hosts can be compared.
    ParseUrl(hop.url, here);
    ParseUrl(o.redirect, next);
    // A reply over plain HTTP is anyone's on the path: the server's certificate vouched for
    // this one, nothing would vouch for the next.
    if (here.scheme == "https" && next.scheme != "https") {
      std::string why = "redirect off HTTPS refused (to " + log::CutForLog(o.redirect, kMaxShownLocation) + ")";
      res.error = ErrorText(hop.method, hop.url, CURLE_UNSUPPORTED_PROTOCOL, why.c_str());
      return res;
    }
    int code = o.ex.resp.StatusCode;
    if (code == 301 || code == 302 || code == 303) {
      // After 301, 302 or 303, a HEAD stays HEAD and anything else becomes GET; the body is
      // dropped either way. 307 and 308 keep both method and body.
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.hasBody = false;
    }
    // The session token goes to the same host only.
    hop.sendSession = hop.sendSession && next.host == first.host;
    // Hosts are compared after lowercasing, and ports are not compared: a redirect to another port
    // on the same host still carries the session header.
    hop.url = o.redirect;
  }
}

// Formats headers for debug logs in arrival order, e.g. map[Content-Type:[application/json]
// Date:[x]].
std::string HeadersText(const HttpResponse& r) {
  std::string s = "map[";
  for (size_t i = 0; i < r.Header.size(); ++i) {
    s += (i ? " " : "") + r.Header[i].first + ":[" + r.Header[i].second + "]";
  }
  return s + "]";
}

}  // namespace

// Scans in arrival order, so the first of several same-named headers wins. An absent header and an
// empty value both give "".
std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// An empty secret stays empty, so a log still shows that none was set. Any other value becomes the
// same fixed mask, whatever its length.
std::string MaskSecret(std::string_view secret) { return secret.empty() ? "" : std::string(kMaskedSecret); }

// Copies the body. At each quote it checks for one of the keys, then optional blanks, a colon,
// more blanks and a string value. Only string values are masked: {"token": "a\"b","n":1} becomes
// {"token": "****","n":1}, while "token": 5 is copied unchanged. Key matching is exact and
// case-sensitive.
std::string MaskSecretsInBody(std::string_view body) {
  // Bodies are JSON or carry JSON (a heartbeat reply's configuration). A plain scan, not a
  // regular expression: bodies run to megabytes and string values may hold escaped quotes.
  static constexpr std::string_view kKeys[] = {"atHash", "sesHash", "sessionId", "token", "encrKey", "hashKey"};
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    size_t valueStart = std::string_view::npos;
    // The first key whose text matches decides. If that key is not followed by a colon and a
    // string, the search stops and the quote is copied as it is.
    for (std::string_view key : kKeys) {
      if (body.compare(i + 1, key.size(), key) != 0 || i + 1 + key.size() >= body.size() ||
          body[i + 1 + key.size()] != '"')
        continue;
      size_t j = i + key.size() + 2;
      while (j < body.size() && isSpace(body[j])) ++j;
      if (j >= body.size() || body[j] != ':') break;
      ++j;
      while (j < body.size() && isSpace(body[j])) ++j;
      if (j < body.size() && body[j] == '"') valueStart = j;
      break;
    }
    if (valueStart == std::string_view::npos) {
      out += body[i++];
      continue;
    }
    size_t k = valueStart + 1;
    while (k < body.size() && body[k] != '"') k += body[k] == '\\' ? 2 : 1;
    out.append(body.substr(i, valueStart - i));
    out += "\"****\"";
    i = k + 1;
  }
  return out;
}

// Masks only the first 2 × kMaxLoggedText bytes. A body that is whole in the head and fits after
// masking is returned unchanged. Otherwise the text is cut at a character start and followed by
// the original length, e.g. a 1000000-byte body shows its masked head and then "... (1000000
// bytes)".
std::string BodyForLog(std::string_view body) {
  // A secret cut at the end of the head is masked to the end of it, so none shows in part; a
  // registered secret that starts where a line still shows lies whole in the head.
  static_assert(2 * log::kMaxLoggedText >= log::kMaxLoggedText + kMaxSecretTextLen);
  std::string_view head = body.substr(0, 2 * log::kMaxLoggedText);
  std::string shown = MaskRegisteredSecrets(MaskSecretsInBody(head));
  if (head.size() == body.size() && shown.size() <= log::kMaxLoggedText) return shown;
  if (head.size() < body.size()) TrimPartialSecret(shown);
  if (shown.size() > log::kMaxLoggedText) shown.resize(CharacterStart(shown, log::kMaxLoggedText));
  return shown + "... (" + std::to_string(body.size()) + " bytes)";
}

std::string EncodePayload(const nlohmann::ordered_json& payload) {
  std::string raw = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These three can only occur inside strings, so escaping every occurrence is safe.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Same request as PutData; only the method and the level of the opening log line differ.
HttpResult PostData(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json& payload) {
  LOG_INFOF("POST URL=%s SESHASH=%s", url, MaskSecret(sesHash));
  return PutPostData(url, sesHash, payload, "POST");
}

HttpResult PutData(const std::string& url, const std::string& sesHash, const nlohmann::ordered_json& payload) {
  LOG_DEBUGF("PUT URL=%s SESHASH=%s", url, MaskSecret(sesHash));
  return PutPostData(url, sesHash, payload, "PUT");
}

HttpResult PutPostData(const std::string& urlIn, const std::string& sesHash, const nlohmann::ordered_json& payload,
                       const std::string& method) {
  std::string url = urlIn;
  if (ScaleTest.load()) {
    size_t at = url.find("/ceasvc/");
    if (at != std::string::npos) url.replace(at, 8, "/ceasvc/scaletest/");
  }
  std::string body = EncodePayload(payload);
  LOG_DEBUGF("%s URL=%s  Hash=%s Payload=%s", method, url, MaskSecret(sesHash), BodyForLog(body));
  UrlParts parts;
  if (std::string err = ParseUrl(url, parts); !err.empty()) {
    LOG_ERRORF("Unable to %s to %s data %s. Error=%s", method, url, BodyForLog(body), err);
    HttpResult r;
    r.error = err;
    return r;
  }
  HttpResult r = Send(method, url, &body, sesHash, Dialer::Tls, std::chrono::seconds(60));
  // ok() reflects transport, size-limit and redirect errors only. A 4xx or 5xx reply returns as
  // success, carrying its status.
  if (!r.ok()) {
    LOG_ERROR("Error in PutPostData: ", r.error);
    return r;
  }
  LOG_DEBUG("response Status:", r.resp.Status);
  LOG_DEBUG("response Headers:", HeadersText(r.resp));
  LOG_DEBUG("response Body:", BodyForLog(r.body));
  return r;
}

// The Plain dialer sends every geolocation host through the resolver cache, for http and https
// alike, within the 2 s budget and the 64 KiB limit. No session header is sent because sesHash is
// empty.
HttpResult GetGeoData(const std::string& url) {
  LOG_DEBUG("URL:>", url);
  UrlParts parts;
  if (std::string err = ParseUrl(url, parts); !err.empty()) {
    LOG_ERRORF("Unable to GET %s. Error=%s", url, err);
    HttpResult r;
    r.error = err;
    return r;
  }
  HttpResult r = Send("GET", url, nullptr, "", Dialer::Plain, kGeoRequestTimeout, kMaxGeoBody);
  if (!r.ok()) {
    LOG_WARN(r.error);
    return r;
  }
  LOG_DEBUG("response Status:", r.resp.Status);
  LOG_DEBUG("response Headers:", HeadersText(r.resp));
  LOG_DEBUG("response Body:", r.body);
  return r;
}

// Escapes the user name for the query string, e.g. "a b" becomes "a%20b"; if escaping fails, the
// user is left empty. Dialer None uses curl's own resolution with no counters, and a zero timeout
// means no limit.
void ScaleTestLoopbackPost(const std::string& userName) {
  GlobalInit();
  std::string user;
  if (char* esc = curl_easy_escape(nullptr, userName.c_str(), static_cast<int>(userName.size()))) {
    user = esc;
    curl_free(esc);
  }
  std::string url = "http://localhost:9091/scaletest/login?user=" + user;
  LOG_INFOF("ScaleTestLoopbackPost: Sending POST to  %s", url);
  HttpResult r = Send("GET", url, nullptr, "", Dialer::None, std::chrono::milliseconds(0));
  if (!r.ok()) {
    LOG_ERROR("ScaleTestLoopbackPost failed for ", url, ": ", r.error);
    return;
  }
  LOG_INFOF("ScaleTestLoopbackPost success with %s", r.resp.Status);
}

}  // namespace util
