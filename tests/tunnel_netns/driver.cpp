// cea_tunnel_driver: runs the agent's data plane (pipeline, TUN, tunnels, keys, overlay
// routes, keepalives, binding requests, redirection) and takes commands on standard input,
// one per line, answering each with one line that starts with "@ok" or "@err" (other lines
// on standard output are the data plane's own start-up notes):
//
//   tun ADDR                      create the TUN interface with ADDR
//   tunnel IDX IP [closest]       program a data tunnel to IP:6080 with the keys of the
//                                 environment (CEA_TEST_EGRESS_ENCR/AUTH, ..._INGRESS_...)
//   route CIDR IDX                program an overlay route
//   redirect ENABLE IDX           switch internet redirection
//   saas 0|1                      redirection wanted
//   encr-off 0|1                  switch encryption off globally
//   stun SERVERS SRC CLUSTER NODE start the binding-request client
//   intervals KA STUN             keepalive and binding intervals in seconds
//   state IDX                     statistics of one tunnel
//   remove IDX                    remove a tunnel (and its TLS child)
//   threads                       number of threads of the process
//   offload                       whether the TUN has offloads, with the TUN reads, inner
//                                 packets read and inner packets written to the TUN
//   quit                          clean everything up and exit
//
// The OS hooks are bound to small implementations that run "ip" with argument lists.
#include <dirent.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dplane/binding.h"
#include "dplane/cea_info.h"
#include "dplane/counters.h"
#include "dplane/keepalive.h"
#include "dplane/overlay.h"
#include "dplane/pipeline.h"
#include "dplane/redirect.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/oshooks.h"

using namespace dplane;

namespace {

std::string Run(const std::vector<std::string>& args, bool* ok) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (ok) *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return out;
}

std::string DefaultGateway() {
  std::istringstream in(Run({"ip", "-4", "route", "show", "default"}, nullptr));
  std::string w;
  while (in >> w) {
    if (w == "via" && in >> w) return w;
  }
  return "";
}

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

void BindHooks() {
  util::OsHooks h;
  h.ProgramOsRoute = [](const std::string& ip, bool add) -> std::pair<bool, std::string> {
    std::string gw = DefaultGateway();
    bool ok = false;
    if (add) {
      if (gw.empty()) return {false, ""};
      Run({"ip", "route", "replace", ip + "/32", "via", gw}, &ok);
    } else {
      Run({"ip", "route", "del", ip + "/32"}, &ok);
    }
    return {ok, gw};
  };
  h.ResolveDnsName = [](const std::string& host) {
    std::vector<std::string> out;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (auto* p = res; p; p = p->ai_next) {
      char b[64];
      if (getnameinfo(p->ai_addr, p->ai_addrlen, b, sizeof b, nullptr, 0, NI_NUMERICHOST) == 0) out.push_back(b);
    }
    freeaddrinfo(res);
    return out;
  };
  h.GetDnsServer = [] {
    std::vector<std::string> out;
    std::istringstream in(Env("CEA_TEST_DNS_SERVERS"));
    for (std::string s; in >> s;) out.push_back(s);
    return out;
  };
  util::BindOsHooks(h);
  util::InitializeNetworkUtilites();
}

void ProgramKeys(int32_t idx) {
  for (bool ingress : {true, false}) {
    std::string pre = ingress ? "CEA_TEST_INGRESS_" : "CEA_TEST_EGRESS_";
    if (Env((pre + "ENCR").c_str()).empty()) continue;
    KeyParams k;
    k.TunnelIdx = idx;
    k.IsIngress = ingress;
    k.KeyVersion = ingress ? 1 : 2;
    k.EncrKey = Env((pre + "ENCR").c_str());
    k.AuthKey = Env((pre + "AUTH").c_str());
    k.EncrAlgo = IPSEC_CRYPTO_ALG_AES_CBC_128;
    k.AuthAlgo = IPSEC_INTEG_ALG_SHA1_96;
    KeyParamProgram(k);
  }
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main() {
  util::log::SetLevel(Env("CEA_TEST_LOGLEVEL").empty()
                          ? util::LogLevel::Warning
                          : static_cast<util::LogLevel>(std::stoi(Env("CEA_TEST_LOGLEVEL"))));
  BindHooks();
  util::CcpBaseUrl.Set(Env("CEA_TEST_BASE_URL"));
  CeaInfo.SetINodeId(7);
  InitPacketArcs();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    out << "@ok";
    if (cmd == "tun") {
      std::string addr;
      in >> addr;
      CreateTunTap(addr);
      out << " " << TunIntfName.Get();
    } else if (cmd == "tunnel") {
      int32_t idx;
      std::string ip, flag;
      in >> idx >> ip >> flag;
      auto [ok, dup] = TunnelProgram(idx, ip, 6080, true, false, "edge", flag == "closest", 0);
      TunnelProgramCachedKey(idx);
      ProgramKeys(idx);
      if (auto c = StunClient(); c && ok) c->ProgramTlSTunnel(ip, idx);
      out << " " << ok << " " << dup;
    } else if (cmd == "route") {
      std::string cidr;
      int32_t idx;
      in >> cidr >> idx;
      out << " " << OverlayProgram(cidr, idx, false).first;
    } else if (cmd == "redirect") {
      int e;
      int32_t idx;
      in >> e >> idx;
      out << " " << RedirectSaaSTraffic(e, idx);
    } else if (cmd == "saas") {
      int v;
      in >> v;
      SaaSredirectionEnabled = v != 0;
    } else if (cmd == "encr-off") {
      int v;
      in >> v;
      EncrDisable = v != 0;
    } else if (cmd == "stun") {
      std::string servers, src, cluster;
      uint64_t node;
      in >> servers >> src >> cluster >> node;
      StartStunClient(servers, cluster, node, src);
    } else if (cmd == "intervals") {
      int64_t ka, st;
      in >> ka >> st;
      TunnelKeepaliveIntvl = ka;
      StunKeepaliveIntvl = st;
    } else if (cmd == "state") {
      int32_t idx;
      in >> idx;
      CovxlanTun t = TunnelInfoFetchForTunnelIdx(idx);
      out << " inst=" << t.TunnelInst << " kaTx=" << t.KaTx << " kaRx=" << t.KaRx << " pktTx=" << t.PktTx
          << " pktRx=" << t.PktRx << " seq=" << t.SeqNum;
    } else if (cmd == "remove") {
      int32_t idx;
      in >> idx;
      SymNatTunnelRemove(idx);
      out << " " << TunnelRemove(idx);
    } else if (cmd == "threads") {
      out << " " << Threads();
    } else if (cmd == "offload") {
      std::shared_ptr<TunDevice> dev = OsTunDevice();
      out << " vnet=" << (dev && dev->Vnet()) << " reads=" << cntrValue(arc::pktCountTunTap)
          << " segments=" << cntrValue(arc::pktCountEthernetInput)
          << " tunwrites=" << cntrValue(arc::pktCountTunnelTunTapWrite)
          << " unsent=" << cntrValue(arc::pktCountTunnelInputSerializeFailure);
    } else if (cmd == "quit") {
      StopStunClient();
      CleanupDplaneAll();
      RedirectSaaSTraffic(0, 0);
      DeleteTunTap();
      StopPacketArcs();
      std::cout << "@ok" << std::endl;
      return 0;
    } else {
      out.str("@err unknown command");
    }
    std::cout << out.str() << std::endl;
  }
  return 0;
}
