// Request targets of the local services: path unescaping, cleaning, routing and the query.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/router.h"

namespace {

// Built once, on the first call, by the static initializer. It has three exact routes plus the
// "/oper/" and "/debug/pprof/" subtrees, and every handler writes only "ok".
const common::Router& TheRouter() {
  static const common::Router r = [] {
    common::Router r;
    auto ok = [](common::ResponseWriter& w, common::Request&) { w.Write("ok"); };
    r.Handle("/", ok);
    r.Handle("/oper/query/status", ok);
    r.Handle("/oper/messages", ok);
    r.HandleSubtree("/oper/", ok);
    r.HandleSubtree("/debug/pprof/", ok);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  common::Request req;
  // An odd input size gives GET and an even one gives POST.
  req.method = (size & 1) ? "GET" : "POST";
  req.target = std::string(target);
  auto q = target.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  // Without a '?', q is npos, so substr(0, q) is the whole target. Targets whose path does not
  // unescape are skipped.
  if (!common::UnescapePath(target.substr(0, q), req.path)) return 0;

  std::string clean = common::CleanPath(req.path);
  // The cleaned path must be rooted, and cleaning it again must leave it unchanged.
  if (clean.empty() || clean[0] != '/' || common::CleanPath(clean) != clean) std::abort();
  if (clean.find("/../") != std::string::npos || clean.find("//") != std::string::npos) std::abort();

  common::ResponseWriter w;
  TheRouter().ServeHTTP(w, req);
  if (w.status() != 200 && w.status() != 301 && w.status() != 404) std::abort();
  // A redirect always leads to the clean form, which must not redirect again.
  if (w.status() == 301) {
    std::string loc = w.header().Get("Location");
    std::string path;
    // The Location header's query is dropped before unescaping. A Location without '?' is used
    // whole.
    if (loc.empty() || !common::UnescapePath(loc.substr(0, loc.find('?')), path)) std::abort();
    if (common::CleanPath(path) != path) std::abort();
  }
  // Query() runs last, on whatever rawQuery the target held.
  req.Query();
  return 0;
}
