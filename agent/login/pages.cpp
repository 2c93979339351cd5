// The three HTML pages of the login and logout routes, the local response headers and the
// loopback test of a caller's address.
#include <cctype>
#include <string>

#include "login/login.h"

namespace login {

namespace {

// Every page is this head, one centred element holding the body, and this tail.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<style>\n"
    "img {\n"
    "  display: block;\n"
    "  margin-left: auto;\n"
    "  margin-right: auto;\n"
    "}\n"
    ".center {\n"
    "  padding: 20px 0;\n"
    "  border: 3px solid white;\n"
    "  text-align: center;\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"center\">\n";
constexpr std::string_view kTail =
    "</div>\n"
    "</body>\n"
    "</html>\n";

std::string Page(std::string_view inner) {
  std::string s;
  s.reserve(kHead.size() + inner.size() + kTail.size());
  s.append(kHead).append(inner).append(kTail);
  return s;
}

}  // namespace

// Each of the five HTML-special characters becomes an entity and every other byte, including UTF-8
// sequences, is copied unchanged, so "a<b & c" becomes "a&lt;b &amp; c".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The second argument is ignored; the message is escaped, so a caller's text such as a remote
// address cannot add markup.
std::string htmlOut(std::string_view msg1, std::string_view /*name*/) {
  return Page("<h2>" + HtmlEscape(msg1) + "</h2>\n");
}

// Both arguments are ignored: every caller gets the same fixed page.
std::string successPage(std::string_view /*name*/, std::string_view /*attrs*/) {
  return Page("<h2>Authentication Success!</h2>\n");
}

// A letter is upper-cased only at the start or right after whitespace, and every other letter is
// lower-cased; punctuation or a digit also ends a word's start, so "LOG IN" becomes "Log In" but
// "log-out" becomes "Log-out".
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      start = std::isspace(u) != 0;
    }
  }
  return out;
}

std::string renderErrorPage(std::string_view name, std::string_view e, std::string_view oper) {
  // One pass over the template, so a value that itself holds "{{e}}" stays as it is.
  static constexpr std::string_view kTemplate =
      "<h2>{{oper}} Failed!</h2>\n"
      "<p>{{name}}, please contact support/admin.</p>\n"
      "<p>Error - {{e}}.</p>\n";
  // Title-casing runs before escaping, so case changes never touch the entity text.
  const std::string values[] = {HtmlEscape(TitleCase(oper)), HtmlEscape(name), HtmlEscape(e)};
  const std::string_view keys[] = {"{{oper}}", "{{name}}", "{{e}}"};
  std::string inner;
  size_t i = 0;
  // At each position the three keys are tried in order; a match appends its value and skips the
  // key, otherwise one template character is copied, and appended values are never scanned again.
  while (i < kTemplate.size()) {
    bool replaced = false;
    for (size_t k = 0; k < 3; ++k) {
      if (kTemplate.substr(i, keys[k].size()) == keys[k]) {
        inner += values[k];
        i += keys[k].size();
        replaced = true;
        break;
      }
    }
    if (!replaced) inner += kTemplate[i++];
  }
  return Page(inner);
}

void setLocalResponseHeaders(common::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/html; charset=UTF-8");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
}

bool isLocalhost(std::string_view remoteAddr) {
  if (remoteAddr.empty()) return false;
  std::string host;
  if (remoteAddr.front() == '[') {
    // Remove every "]:<digits>", then the first "[".
    std::string s;
    for (size_t i = 0; i < remoteAddr.size();) {
      if (remoteAddr[i] == ']' && i + 1 < remoteAddr.size() && remoteAddr[i + 1] == ':') {
        size_t j = i + 2;
        while (j < remoteAddr.size() && std::isdigit(static_cast<unsigned char>(remoteAddr[j]))) ++j;
        // At least one digit must follow "]:" for it to be dropped, so "[::1]:" keeps its bracket
        // and colon and fails the match below.
        if (j > i + 2) {
          i = j;
          continue;
        }
      }
      s += remoteAddr[i++];
    }
    // Only the first "[" is removed, so "[::1]:9091" reduces to "::1".
    if (size_t b = s.find('['); b != std::string::npos) s.erase(b, 1);
    host = s;
  } else {
    host = std::string(remoteAddr.substr(0, remoteAddr.find(':')));
  }
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace login
