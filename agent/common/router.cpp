#include "common/router.h"

#include <cctype>

namespace common {

namespace {

// Percent-encodes what may not stand in a URL path (a decoded path can hold anything).
std::string EscapePath(std::string_view p) {
  static constexpr std::string_view kKeep = "/-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

const HandlerFunc* Router::Match(std::string_view path) const {
  // The first registration of a path wins, as the route table's order says.
  for (const auto& [p, h] : exact_) {
    if (p == path) return &h;
  }
  const HandlerFunc* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : subtree_) {
    if (path.substr(0, p.size()) == p && p.size() > bestLen) {
      best = &h;
      bestLen = p.size();
    }
  }
  return best;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& url) {
  w.header().Set("Location", url);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write("<a href=\"" + url + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string loc = EscapePath(clean);
    Redirect(w, r, r.rawQuery.empty() ? loc : loc + "?" + r.rawQuery);
    return;
  }
  if (const HandlerFunc* h = Match(r.path); h && *h) {
    (*h)(w, r);
    return;
  }
  // A subtree asked for without its trailing "/" is sent to it.
  for (const auto& [p, h] : subtree_) {
    if (p.size() > 1 && r.path + "/" == p) {
      Redirect(w, r, r.rawQuery.empty() ? p : p + "?" + r.rawQuery);
      return;
    }
  }
  NotFound(w, r);
}

}  // namespace common
