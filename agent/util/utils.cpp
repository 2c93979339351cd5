/*
 * Implements the helpers declared in utils.h. A small URL parser feeds ExtractBaseUrl. A base64
 * decoder and a gzip inflater run in sequence inside GzB64ToMap, followed by a nesting check and a
 * JSON parse. Commands run through RunCaptured, with error text built from the start step and the
 * wait status. A token-level JSON re-indenter sits behind PrettyPrintJson and PrettyPrintObject.
 * GzB64ToMap must call NestingWithin before parsing, because NumbersToFloat recurses once per
 * level; the lock descriptor lives in a file-level variable so the lock stays held for the
 * process's life.
 */
#include "util/utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/command.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/props.h"

namespace util {

namespace {

// ASCII-only tests that do not depend on the locale, so bytes above 0x7f never count as letters or
// digits.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lowers only ASCII letters and leaves every other byte as it is, e.g. "HTTPS" becomes "https".
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters a host may hold besides letters and digits: the unreserved and sub-delimiter
// sets, ":" for the port and the brackets of an IPv6 literal.
bool IsHostChar(char c) {
  // For c == '\0', strchr matches the terminator, but ParseUrl rejects control bytes before
  // CheckHost ever runs.
  return IsAlpha(c) || IsDigit(c) || std::strchr("-._~!$&'()*+,;=:[]", c) != nullptr;
}

// Checks the host part of an authority: a name or address, an optional ":" and digits.
std::string CheckHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    // A "%XX" escape with two hex digits is skipped as one unit; a '%' without them falls through
    // and is rejected, since '%' is not in the host set.
    if (host[i] == '%' && i + 2 < host.size() && IsHex(host[i + 1]) && IsHex(host[i + 2])) {
      i += 2;
      continue;
    }
    if (!IsHostChar(host[i])) return Sprintf("invalid character %q in host name", std::string(1, host[i]));
  }
  std::string_view port;
  // For a bracketed IPv6 literal, only the text after ']' can be a port, so the colons inside the
  // brackets are never read as one, e.g. "[2001:db8::1]:443" gives ":443".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    port = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the last colon starts the port: "host:8080" gives ":8080", while "host:port" gives
    // ":port" and fails the digit check.
    port = host.substr(colon);
  }
  if (!port.empty()) {
    // The port must begin with ':' (so text such as "]x" after the bracket fails); a lone ":" with
    // no digits passes.
    bool ok = port.front() == ':';
    for (char c : port.substr(1)) ok = ok && IsDigit(c);
    if (!ok) return Sprintf("invalid port %q after host", std::string(port));
  }
  return "";
}

// Parses a URL the way the platform's URL parser does, far enough to give the scheme and
// the host part. Returns the parse error ("" when the URL parses).
std::string ParseUrl(std::string_view raw, std::string& scheme, std::string& host) {
  // Control bytes are rejected anywhere in the URL, path and query included, before any other
  // parsing.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or "."; ended by ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  // "https:opaque" and scheme-less text end here with an empty host, which ExtractBaseUrl then
  // rejects.
  if (rest.substr(0, 2) != "//") return "";  // relative or opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // rfind takes the last '@', so an '@' inside the user information still leaves only the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (std::string err = CheckHost(authority); !err.empty()) return err;
  // The host keeps its original case; only the scheme is lowered.
  host = std::string(authority);
  return "";
}

// Standard base64 with padding; line ends inside the text are ignored.
bool DecodeBase64(std::string_view in, std::string& out) {
  // Built once; every byte outside the 64-character alphabet maps to -1, so a single lookup both
  // validates and decodes.
  static const auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  // Unpadded text fails here, e.g. 7 characters. Empty text passes and decodes to nothing.
  if (s.size() % 4 != 0) return false;
  out.clear();
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != s.size() || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A data character after '=' in the same group is rejected.
      if (pad > 0) return false;
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    // Packs four 6-bit values into 24 bits; one '=' keeps only the top two bytes, and two keep
    // only the top byte.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

// Inflates one or more concatenated gzip members, at most limit bytes. Returns "" when the
// first member's header is valid; a later error ends the output where it stands, except
// that exceeding the limit is an error of its own.
std::string Gunzip(const std::string& in, size_t limit, std::string& out) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect and check a gzip wrapper rather than a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "zlib: cannot initialise";
  gz_header hdr{};
  // zlib fills hdr as it reads; hdr.done later tells whether the first member's header was fully
  // parsed.
  inflateGetHeader(&zs, &hdr);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string err;
  bool firstMember = true;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so out never grows past limit; on overflow it keeps what it
    // already had.
    if (out.size() + got > limit) {
      err = Sprintf("gzip: content larger than %d bytes", limit);
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      firstMember = false;
      if (zs.avail_in == 0) break;
      // inflateReset keeps next_in and avail_in, so decoding resumes at the following member and
      // its output is appended.
      inflateReset(&zs);  // the next member
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with output produced just needs another round; with no output it means the input
    // ran out, i.e. truncation.
    if (rc == Z_BUF_ERROR && got > 0) continue;
    // Truncated input, a corrupt body or a bad later member: keep what was read, unless
    // the very first header never parsed.
    if (firstMember && hdr.done == 0) err = rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid header";
    break;
  }
  inflateEnd(&zs);
  return err;
}

// JSON numbers become 64-bit floating-point values, as the callback readers expect.
void NumbersToFloat(nlohmann::json& j) {
  if (j.is_number()) {
    // Integers, signed or unsigned, become double, e.g. 1700000000 becomes 1700000000.0; integers
    // above 2^53 lose precision.
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& e : j) NumbersToFloat(e);
  }
}

// Re-indents valid JSON text token by token, so that strings and numbers stay as written
// and member order and duplicates are kept.
std::string Indent(std::string_view src) {
  std::string out;
  int depth = 0;
  bool needIndent = false;  // an open bracket waits for its first element
  // Starts a new line indented two blanks per depth level.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  size_t i = 0;
  while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r')) ++i;
  size_t end = src.size();
  while (end > i && (src[end - 1] == ' ' || src[end - 1] == '\t' || src[end - 1] == '\n' || src[end - 1] == '\r'))
    --end;
  for (; i < end; ++i) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The newline after an open bracket waits until a real element arrives, so empty containers
    // stay "{}" or "[]".
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        needIndent = true;
        break;
      case '}':
      case ']':
        --depth;
        if (needIndent) needIndent = false;  // empty: stays {} or []
        else newline(depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        size_t j = i + 1;
        while (j < end && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        out.append(src.substr(i, j + 1 - i));
        i = j;
        break;
      }
      default:
        // Numbers and literals are copied byte by byte, so "1.50" stays "1.50".
        out += c;
    }
  }
  out.append(src.substr(end));
  return out;
}

}  // namespace

bool NestingWithin(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the byte after a backslash, so an escaped quote does not close the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // With limit 64, the 64th open bracket passes and the 65th fails. Closers at depth 0 are
      // ignored, and unbalanced text still returns true, leaving that to the parser.
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::pair<std::string, std::string> ExtractBaseUrl(std::string_view argBaseUrl) {
  std::string scheme, host;
  // Parser errors come back wrapped as "parse \"<url>\": <reason>".
  if (std::string err = ParseUrl(argBaseUrl, scheme, host); !err.empty()) {
    std::string e = Sprintf("parse %q: %s", std::string(argBaseUrl), err);
    LOG_ERRORF("Invalid value passed. cCPBaseUrl %s %v", argBaseUrl, e);
    return {e, ""};
  }
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    LOG_ERRORF("Invalid value passed. cCPBaseUrl %s %v", argBaseUrl, "<nil>");
    return {"Invalid login url " + std::string(argBaseUrl), ""};
  }
  return {"", scheme + "://" + host};
}

void checkProcessPrivelege() {
  // Only the effective uid is checked, so a setuid binary started by another user passes.
  if (::geteuid() == 0) {
    LOG_INFO("Running as Admin/root");
    return;
  }
  LOG_FATAL("Not running with root/admin privileges");
}

namespace {
// Closing this descriptor would release the flock, so it is stored and never closed.
int siLock = -1;  // the locked lock file, open until the process ends
}

void singleInstanceLock() {
  std::string path = GetAppDataDir() + "/single-instance.lock";
  // Close-on-exec, so commands the agent runs never inherit (and keep) the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a lock already held by another process fail at once instead of blocking; a
  // failure to open the file takes the same fatal path.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LOG_FATAL("Another instance may be running. Exit Process");
  }
  siLock = fd;
}

nlohmann::json GzB64ToMap(std::string_view d) {
  // Every failure path returns this empty object, so callers always receive an object.
  nlohmann::json result = nlohmann::json::object();
  std::string raw;
  if (!DecodeBase64(d, raw)) {
    LOG_ERRORF("(decode b64) Invalid data in auth response %s", "illegal base64 data");
    return result;
  }
  std::string content;
  if (std::string err = Gunzip(raw, kMaxInflatedBytes, content); !err.empty()) {
    LOG_ERRORF("(unzip) Invalid data in auth response %s", err);
    return result;
  }
  // NumbersToFloat (and whoever walks the object later) recurses once per level.
  if (!NestingWithin(content, kMaxGzB64Depth)) return result;
  // Passing false turns parse errors into a discarded value instead of an exception; a top-level
  // array or scalar is refused on the next line.
  nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return result;
  NumbersToFloat(parsed);
  return parsed;
}

CmdOutput GetCmdOutput(const std::string& prog, const std::vector<std::string>& args) {
  // kNoTimeout means the call waits for the command however long it runs.
  CapturedRun run = RunCaptured(prog, args, kCmdOutputLimit, kNoTimeout);
  CmdOutput r;
  // A non-null startStep means the command never ran; only the "pipe" step is reported without the
  // program name.
  if (run.startStep) {
    r.error = std::string(run.startStep) == "pipe" ? Sprintf("pipe: %s", std::strerror(run.startErrno))
                                                   : Sprintf("exec: %q: %s", prog, std::strerror(run.startErrno));
  } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    // When WIFEXITED is false, the process was ended by a signal, and its name is reported.
    r.error = WIFEXITED(run.status) ? Sprintf("exit status %d", WEXITSTATUS(run.status))
                                    : Sprintf("signal: %s", ::strsignal(WTERMSIG(run.status)));
  } else if (run.outCut) {
    r.error = Sprintf("output longer than %d bytes", kCmdOutputLimit);
  }
  if (!r.error.empty()) {
    LOG_ERRORF("cmd.Run() failed with %s\n", r.error);
    return r;
  }
  // Both streams reach the debug log only on success.
  LOG_DEBUG(run.out);
  LOG_DEBUG(run.err);
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  return r;
}

CmdOutputLines GetCmdOutputByLines(const std::string& prog, const std::vector<std::string>& args) {
  CmdOutput o = GetCmdOutput(prog, args);
  CmdOutputLines r;
  if (!o.error.empty()) {
    r.error = std::move(o.error);
    return r;
  }
  r.out = splitByLines(o.out);
  r.err = splitByLines(o.err);
  return r;
}

std::vector<std::string> splitByLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\r' && s[i] != '\n') {
      ++i;
      continue;
    }
    lines.emplace_back(s.substr(start, i - start));
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
    start = i;
  }
  // Always pushed, so "" gives {""} and a trailing newline gives a final "".
  lines.emplace_back(s.substr(start));
  return lines;
}

std::pair<std::string, std::string> PrettyPrintJson(std::string_view json) {
  try {
    // Parsed only to validate; the value is discarded, and Indent formats the original text.
    nlohmann::json check = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    LOG_ERRORF("Unable to format JSON object %s ERROR=%v", json, e.what());
    return {"", e.what()};
  }
  return {Indent(json), ""};
}

namespace {
// The encoder's HTML-safe form; "<", ">" and "&" can only stand inside strings.
std::string HtmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Outside strings, JSON text holds no '<', '>' or '&', so escaping bytes anywhere touches only
    // string contents, and a decoder reads them back unchanged.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}
}  // namespace

std::string PrettyPrintObject(const nlohmann::json& value) {
  try {
    // The dump is compact, does not force ASCII, and replaces invalid UTF-8 instead of throwing.
    // Its output is valid JSON, so the validation inside PrettyPrintJson passes and only .first is
    // used.
    return PrettyPrintJson(HtmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))).first;
  } catch (const std::exception& e) {
    LOG_ERRORF("Unable to encode object as JSON: %v", e.what());
    return "";
  }
}

std::string PrettyPrintObject(const nlohmann::ordered_json& value) {
  try {
    return PrettyPrintJson(HtmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))).first;
  } catch (const std::exception& e) {
    LOG_ERRORF("Unable to encode object as JSON: %v", e.what());
    return "";
  }
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

std::string matchPattern(std::string_view s, std::string_view pattern1, std::string_view pattern2) {
  auto i = s.find(pattern1);
  auto j = s.find(pattern2);
  if (i == std::string_view::npos || j == std::string_view::npos || j < i + pattern1.size()) return "";
  return std::string(s.substr(i + pattern1.size(), j - (i + pattern1.size())));
}

void to_json(nlohmann::json& j, const CeaPreferences& p) {
  // A plain json object stores its keys sorted, while the ordered_json overload below keeps this
  // listed order.
  j = nlohmann::json{{"logLevel", p.LogLevel},
                     {"loginBaseUrl", p.LoginBaseUrl},
                     {"loginUrlList", p.LoginUrlList},
                     {"logoutUrl", p.LogoutUrl}};
}

void to_json(nlohmann::ordered_json& j, const CeaPreferences& p) {
  j = nlohmann::ordered_json{{"logLevel", p.LogLevel},
                             {"loginBaseUrl", p.LoginBaseUrl},
                             {"loginUrlList", p.LoginUrlList},
                             {"logoutUrl", p.LogoutUrl}};
}

void from_json(const nlohmann::json& j, CeaPreferences& p) {
  // A null value is treated like an absent key and leaves the field unchanged.
  if (auto it = j.find("logLevel"); it != j.end() && !it->is_null()) p.LogLevel = it->get<int64_t>();
  if (auto it = j.find("loginBaseUrl"); it != j.end() && !it->is_null()) p.LoginBaseUrl = it->get<std::string>();
  if (auto it = j.find("loginUrlList"); it != j.end() && !it->is_null()) p.LoginUrlList = it->get<std::string>();
  if (auto it = j.find("logoutUrl"); it != j.end() && !it->is_null()) p.LogoutUrl = it->get<std::string>();
}

CeaPreferences GetCeaPreferences() {
  CeaPreferences p;
  p.LogLevel = static_cast<int64_t>(log::GetLevel());
  std::string base = CcpBaseUrl.Get();
  // With no base URL set, LoginBaseUrl stays empty rather than becoming a bare path.
  if (!base.empty()) p.LoginBaseUrl = base + "/ceasvc/auth/login";
  p.LoginUrlList = GetAppProperty("loginUrlList");
  p.LogoutUrl = "http://localhost:9091/logout";
  return p;
}

}  // namespace util
