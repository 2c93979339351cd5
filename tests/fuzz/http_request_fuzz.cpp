// Bytes a caller sends the local services: request heads and bodies (pipelined requests
// one after another) read with the connection's parser and limits, then the Host check of
// every local route and the Origin check of the state-changing ones.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/router.h"
#include "common/server.h"
#include "common/service.h"
#include "dplanemgmt/access.h"
#include "util/log.h"

namespace {

constexpr uint16_t kPort = 9091;

std::string Lower(std::string_view v) {
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// v is prefix, one of the loopback names and ":" with the service port, in any letter case.
bool Own(std::string_view v, std::string_view prefix) {
  std::string s = Lower(v);
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (s == std::string(prefix) + std::string(host) + ":" + std::to_string(kPort)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  dplanemgmt::SetLocalServicePort(kPort);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const common::HandlerFunc service = [] {
    common::Router r;
    r.Handle("/oper/query/status", dplanemgmt::Guarded([](common::ResponseWriter& w, common::Request&) { w.Write("q"); },
                                                       dplanemgmt::RouteKind::kQuery));
    r.Handle("/oper/clear-messages",
             dplanemgmt::Guarded([](common::ResponseWriter& w, common::Request&) { w.Write("c"); },
                                 dplanemgmt::RouteKind::kStateChanging));
    r.Handle("/oper/preferences", dplanemgmt::Guarded([](common::ResponseWriter& w, common::Request&) { w.Write("p"); },
                                                      dplanemgmt::RouteKind::kPreferences));
    return common::LocalServiceHandler(r);
  }();
  // Small limits, so that inputs of a few kilobytes reach them.
  common::ServerOptions opts;
  opts.headerLimit = 2048;
  opts.bodyLimit = 4096;
  opts.bodyMemoryLimit = 3000;

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    common::Request req;
    long n = common::ParseRequest(in, opts, req);
    if (n <= 0) break;
    if (static_cast<size_t>(n) > in.size()) std::abort();
    in.remove_prefix(static_cast<size_t>(n));
    if (req.body.size() > opts.bodyLimit || req.body.size() > opts.bodyMemoryLimit) std::abort();
    if (req.version != 10 && req.version != 11) std::abort();
    if (req.target.empty() || req.method.empty()) std::abort();
    req.localPort = kPort;
    req.Query();

    common::ResponseWriter w;
    service(w, req);
    if (w.status() == 403) continue;
    // Served: one Host field naming this service, and a request that changes state from
    // another origin never gets through.
    size_t hosts = 0;
    for (const auto& [k, v] : req.header.Fields()) hosts += Lower(k) == "host" ? 1 : 0;
    if (hosts != 1 || !Own(req.header.Get("Host"), "")) std::abort();
    bool changes = w.body() == "c" || (w.body() == "p" && req.method != "GET");
    if (changes && req.header.Has("Origin") && !Own(req.header.Get("Origin"), "http://")) std::abort();
  }
  return 0;
}
