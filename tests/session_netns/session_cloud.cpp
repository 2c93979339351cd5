// cea_session_cloud: the cloud platform for the session namespace test. Serves
// registration, heartbeat, device and malware events and sign-out over TLS with a test CA
// made at start, and takes a script of heartbeat replies from the test.
//
//   cea_session_cloud --addr IP --port N --ca-out FILE --edge IP --token TOKEN [--tunnels N]
//                     [--binding IP]
//
// The registration names --binding (default: the edge) as the binding server.
// Heartbeat replies: the first heartbeat after each registration carries the
// configuration (tunnel 1 to the edge, both keys, the route of the edge's network); later
// ones are taken from the script ("ok", "401", "exit", "500", "garbage", "slow") and are
// "ok" when it is empty. POST /test/script with the kinds separated by blanks sets the
// script; GET /test/stats reports the counts per path and the requests that came without
// the session token. Every request is also written to standard output.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cloudfake.h"

namespace {

std::map<std::string, std::string> g_args;
std::mutex g_mu;
std::deque<std::string> g_script;     // guarded by g_mu
std::map<std::string, int> g_counts;  // guarded by g_mu
int g_noToken = 0;                    // guarded by g_mu
bool g_configDue = false;             // guarded by g_mu

std::string Arg(const std::string& k) { return g_args.count(k) ? g_args[k] : ""; }

// Tunnel 1 to the edge with both keys and the edge's network; with --tunnels N, tunnels 2..N
// go to other ports of the edge's address, each with a network of its own.
std::string Config() {
  const std::string edge = Arg("edge");
  const int n = Arg("tunnels").empty() ? 1 : std::stoi(Arg("tunnels"));
  std::string cfg = "[", ids, routes;
  for (int t = 1; t <= n; ++t) {
    const std::string id = std::to_string(t);
    cfg += R"({"TUNNEL":{"tunnelId":)" + id + R"(,"remotevtep":")" + edge + R"(","remotePort":)" +
           std::to_string(t == 1 ? 6080 : 7000 + t) + R"(,"remoteHostName":"edge-IPV4-)" + id +
           R"(","encrypt":true}},)";
    ids += (t > 1 ? "," : "") + id;
    routes += (t > 1 ? "," : "") + std::string(R"({"address":")") +
              (t == 1 ? "10.99.0.0/24" : "10.98." + id + ".0/24") + R"(","tunnelId":)" + id + "}";
  }
  cfg += R"({"KEY":{"tunnelIdList":[)" + ids + R"(],"dir":"EGRESS","version":2,"keyid":1,)"
         R"("algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128","encrKey":"2b7e151628aed2a6abf7158809cf4f3c",)"
         R"("hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}},)";
  cfg += R"({"KEY":{"tunnelIdList":[)" + ids + R"(],"dir":"INGRESS","version":1,"keyid":1,)"
         R"("algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128","encrKey":"000102030405060708090a0b0c0d0e0f",)"
         R"("hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"}},)";
  cfg += R"({"OVERLAY":{"dpdId":1,"routes":[)" + routes + "]}}]";
  return cfg;
}

void Count(const common::Request& r) {
  std::lock_guard<std::mutex> l(g_mu);
  ++g_counts[r.path];
  if (r.header.Get("SESHASH") != Arg("token")) ++g_noToken;
  std::printf("REQ %s %s %s\n", r.method.c_str(), r.path.c_str(), r.rawQuery.c_str());
  std::fflush(stdout);
}

std::string SeqOf(const common::Request& r) {
  for (const auto& [k, v] : r.Query())
    if (k == "seqNum" && !v.empty()) return v.front();
  return "0";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) g_args[std::string(argv[i]).substr(2)] = argv[i + 1];
  signal(SIGPIPE, SIG_IGN);
  cloudfake::TestCa ca;
  cloudfake::FakeOptions opts;
  opts.addresses = {Arg("addr")};
  opts.port = static_cast<uint16_t>(std::stoi(Arg("port")));
  opts.ips = {Arg("addr")};
  cloudfake::FakeCloud cloud(&ca, opts);

  cloud.Handle("/ceasvc/register", [](common::ResponseWriter& w, common::Request& r) {
    Count(r);
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_configDue = true;
    }
    w.Write(R"({"dp":{"nodeId":"70000","tepIP":"172.16.50.1","otherAttrs":{"insptsasIntrntTrfc":false,)"
            R"("dynamicEncryption":true}},"tls":")" + (Arg("binding").empty() ? Arg("edge") : Arg("binding")) + R"("})");
  });
  cloud.Handle("/ceasvc/heartbeat", [](common::ResponseWriter& w, common::Request& r) {
    Count(r);
    const std::string seq = SeqOf(r);
    std::string kind = "ok";
    bool config = false;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_configDue) {
        config = true;
        g_configDue = false;
      } else if (!g_script.empty()) {
        kind = g_script.front();
        g_script.pop_front();
      }
    }
    if (config) return w.Write("seqNum=" + seq + ">|<" + Config());
    if (kind == "401") return w.WriteHeader(401);
    if (kind == "500") {
      w.WriteHeader(500);
      return w.Write("internal error");
    }
    if (kind == "exit") return w.Write("seqNum=" + seq + ">|<EXIT_RETRY");
    if (kind == "garbage") return w.Write("seqNum=" + seq + ">|<{\x01 not json");
    if (kind == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
    w.Write("seqNum=" + seq + ">|<[]");
  });
  for (const char* p : {"/ceasvc/device-event", "/ceasvc/device-mw-event", "/ceasvc/cea-signout"})
    cloud.Handle(p, [](common::ResponseWriter& w, common::Request& r) {
      Count(r);
      w.Write("{}");
    });
  cloud.Handle("/test/script", [](common::ResponseWriter& w, common::Request& r) {
    std::istringstream in(r.body);
    std::lock_guard<std::mutex> l(g_mu);
    g_script.clear();
    for (std::string k; in >> k;) g_script.push_back(k);
    w.Write("ok\n");
  });
  cloud.Handle("/test/stats", [](common::ResponseWriter& w, common::Request&) {
    std::lock_guard<std::mutex> l(g_mu);
    std::string out;
    for (const auto& [p, n] : g_counts) out += p + " " + std::to_string(n) + "\n";
    out += "notoken " + std::to_string(g_noToken) + "\nscript " + std::to_string(g_script.size()) + "\n";
    w.Write(out);
  });
  if (std::string err = cloud.Start(); !err.empty()) {
    std::fprintf(stderr, "start: %s\n", err.c_str());
    return 1;
  }
  // Written last: the test waits for this file to know the cloud is listening.
  FILE* f = std::fopen((Arg("ca-out") + ".tmp").c_str(), "w");
  if (!f) return 1;
  std::fwrite(ca.caPem().data(), 1, ca.caPem().size(), f);
  std::fclose(f);
  std::rename((Arg("ca-out") + ".tmp").c_str(), Arg("ca-out").c_str());
  for (;;) pause();
}
