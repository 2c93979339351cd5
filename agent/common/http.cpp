/*
 * Implements the request and response values that route handlers see, plus the query, path and
 * content-type helpers they use. Header keeps its fields in a vector in the order they were added
 * and matches names without regard to case, so Set is Del followed by Add. ResponseWriter keeps
 * the body in body_ until Flush or Finish hands it to the sender, and the first send carries the
 * head. ParseQuery and UnescapePath share one percent decoder that differs only in whether "+"
 * becomes a blank.
 */
#include "common/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace common {

namespace {

// Bytes are cast to unsigned char before tolower, because passing a negative char is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Any non-hex character gives -1, which Unescape treats as a bad escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX (and "+" as a blank when plusIsSpace); false on a bad escape.
bool Unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two more characters must follow the '%': in "a%4" (size 3, i=1) i+2 is 3, so decoding
      // fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2*16+15 = 47.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips both digits; the loop's ++i then moves past the last one.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // With repeated fields, the earliest added one wins.
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// The new field goes to the end of Fields(), spelled as this name is, whatever position and case
// the old ones had.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    // Splits off one pair at a time; a malformed pair drops only itself, never the rest of the
    // query.
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=", eq is npos, so the whole pair is the key and val stays "": "flag" gives flag →
    // [""].
    size_t eq = pair.find('=');
    std::string key, val;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, val)) continue;
    // Repeated keys append in order: "a=1&a=2" gives a → ["1", "2"].
    out[key].push_back(std::move(val));
  }
  return out;
}

std::string FirstValue(const Values& v, std::string_view key) {
  auto it = v.find(std::string(key));
  // A key present with an empty list also answers "".
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

// In a path "+" stays a literal plus.
bool UnescapePath(std::string_view in, std::string& out) { return Unescape(in, false, out); }

bool Request::RemoteIsLoopback() const {
  std::string host = remoteAddr;
  // "[::1]:53122" reduces to "::1"; a '[' with no ']' leaves "", which matches nothing below.
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    host = end == std::string::npos ? "" : host.substr(1, end - 1);
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) host.resize(colon);
  }
  if (host == "::1") return true;
  static constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && EqualFold(std::string_view(host).substr(0, kMapped.size()), kMapped)) {
    host = host.substr(kMapped.size());
  }
  // 127.0.0.0/8
  return host.rfind("127.", 0) == 0 && std::count(host.begin(), host.end(), '.') == 3;
}

void ResponseWriter::WriteHeader(int status) {
  // Status is fixed by the first WriteHeader, Write or Flush; out-of-range codes such as 42 or
  // 1000 become 500.
  if (status_ != 0 || flushed_) return;
  status_ = status < 100 || status > 999 ? 500 : status;
}

void ResponseWriter::Write(std::string_view data) {
  // Setting 200 here is why a WriteHeader after the first Write has no effect.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::Flush() {
  if (status_ == 0) status_ = 200;
  // Without a sender only the status is fixed and the body keeps growing; after a failed send
  // nothing more is sent.
  if (!sender_ || sendFailed_) return;
  // The sender writes the head only when first is true.
  bool first = !flushed_;
  flushed_ = true;
  if (!sender_(*this, body_, first, false)) sendFailed_ = true;
  // Cleared after each send, so body() then holds only what is still unsent.
  body_.clear();
}

bool ResponseWriter::Finish() {
  if (status_ == 0) status_ = 200;
  // A writer without a sender succeeds and keeps the whole body for tests to read.
  if (!sender_) return true;
  if (sendFailed_) return false;
  bool first = !flushed_;
  flushed_ = true;
  // final=true tells the sender this is the last piece of the answer.
  bool ok = sender_(*this, body_, first, true);
  body_.clear();
  return ok;
}

std::string ResponseWriter::DetectContentType(std::string_view body) {
  // Only the first 512 bytes are looked at; leading blanks are skipped for the markup tests.
  std::string_view b = body.substr(0, 512);
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  std::string_view t = b.substr(i);
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHtml) {
    // The tag must be followed by a space or '>': "<br>" and "<b " match, "<bx" does not; t.size()
    // > sig.size() keeps that index in range.
    if (t.size() > sig.size() && EqualFold(t.substr(0, sig.size()), sig) &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Tested on b, not t, so a PDF signature after leading blanks is not recognised.
  if (b.substr(0, 5) == "%PDF-") return "application/pdf";
  // Any control byte besides tab, LF, CR, FF and ESC, e.g. NUL, marks the body binary; an empty
  // body ends as text/plain.
  for (unsigned char c : b) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void NotFound(ResponseWriter& w, const Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // A relative path is rooted first: "a/b" becomes "/a/b".
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical clean of a rooted path: fold "//", drop ".", let ".." eat the previous element.
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments come from "//" and from the leading slash.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  // "/a/./b/../c/" keeps parts a and c and gives "/a/c/"; "/" alone stays "/".
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

// Codes not listed, such as 418, give "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace common
