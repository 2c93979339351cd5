/*
 * Runs the binding-request client on one background thread. StartStunClient validates its
 * arguments and launches runStunClient, which builds a Client, splits the server list, programs
 * one TLS tunnel per server, and only then publishes the client in the shared StunState. Each
 * cycle waits out the keepalive interval, or ends early when StopStunClient sets quit. It then
 * snapshots the server and tunnel-index lists and frames one Binding Request. Each server's copy
 * gets that server's own transaction counter, is wrapped in IPv4 and UDP headers, and goes to the
 * tunnel input node. The two lists are shared under serverIPListMu; the counter map has no lock.
 */
#include "dplane/binding.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <string_view>
#include <thread>

#include "dplane/counters.h"
#include "dplane/frame.h"
#include "dplane/keepalive.h"
#include "dplane/packet.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel.h"
#include "util/log.h"

namespace dplane {

std::atomic<int64_t> StunKeepaliveIntvl{10};
std::atomic<int64_t> DisableStunKeepalive{0};
std::string TlsAddr = "0.0.0.0";
std::string ClusterName;

namespace {

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0x94, 0x42};

// Appends x most significant byte first; 0x0104 adds 01 then 04.
void PutBe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// The client thread and its stop signal. One thread at most; Stop wakes its wait at once.
struct StunState {
  std::mutex mu;
  std::condition_variable cv;
  // Tested by the wait predicate, so a stop issued before the thread starts waiting is not missed.
  bool quit = false;
  // True from a start until the thread itself leaves through quit or an exception; StartStunClient
  // tests this, not th, to refuse a second run.
  bool running = false;
  std::thread th;
  std::shared_ptr<Client> client;
};
// Allocated once and never destroyed, so the thread can still reach it while static objects are
// torn down at exit.
StunState& St() {
  static StunState* s = new StunState();
  return *s;
}

void runStunClient(std::string list, std::string clusterName, uint64_t nodeId, std::string sourceIp) {
  auto c = std::make_shared<Client>();
  c->SetServerIpList(list);
  LOG_INFO("Clustername set is ", clusterName);
  c->clusterName = clusterName;
  LOG_INFO("Node Id set is ", nodeId);
  c->nodeId = static_cast<uint32_t>(nodeId);
  LOG_INFO("Source IP set is ", sourceIp);
  c->sourceIp = sourceIp;
  // Programmed before the client is published, so StunClient never exposes a client whose indexes
  // are still the zeros SetServerIpList left.
  c->programTlsTunnels();
  StunState& s = St();
  // The lock is held while waiting and dropped only around sending, so StopStunClient and
  // StunClient are not blocked by a slow cycle.
  std::unique_lock<std::mutex> l(s.mu);
  s.client = c;
  for (;;) {
    // Reread every cycle, so a change to StunKeepaliveIntvl takes effect from the next wait.
    auto intvl = std::chrono::seconds(ClampInterval(StunKeepaliveIntvl.load(std::memory_order_relaxed)));
    // Returns true only once quit is set; a timeout with quit still false falls through to a
    // sending cycle, and spurious wakeups are absorbed.
    if (s.cv.wait_for(l, intvl, [&] { return s.quit; })) {
      LOG_INFO("StunClient thread quitting");
      s.running = false;
      return;
    }
    l.unlock();
    // A suppressed cycle, or one before the data-plane arcs are set up, sends nothing and only
    // bumps the failed-bind counter.
    if (DisableStunKeepalive.load(std::memory_order_relaxed) == 1 ||
        dplaneArcsSetup.load(std::memory_order_acquire) != 1) {
      cntrIncrement(arc::pktCountStunClientFailedStunBind);
    } else {
      c->sendBindRequests();
    }
    l.lock();
  }
}

}  // namespace

uint32_t ip2int(const std::string& ip) {
  Ip4 a = 0;
  return ParseIp4(ip, &a) ? a : 0;
}

// Length is written as the caller set it, not recomputed, so frameBindRequestMsg must keep it
// equal to the attributes' total.
std::vector<uint8_t> packet::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(20 + length);
  PutBe16(out, types);
  PutBe16(out, length);
  out.insert(out.end(), transID.begin(), transID.end());
  for (const auto& a : attributes) {
    PutBe16(out, a.types);
    PutBe16(out, a.length);
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  return out;
}

// Counter 12 prints as 22 zeros then "12"; each digit pair becomes one byte, ending in 0x12. A
// uint32 has at most 10 digits, so the first seven packed bytes are always zero.
std::vector<uint8_t> TransactionField(uint32_t counter) {
  std::vector<uint8_t> t(kCookie, kCookie + 4);
  char digits[25];
  std::snprintf(digits, sizeof digits, "%024u", counter);
  for (int i = 0; i < 24; i += 2) t.push_back(static_cast<uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
  return t;
}

// Splits on every comma and keeps empty pieces: "a,,b" gives three servers, the middle one empty.
void Client::SetServerIpList(const std::string& list) {
  LOG_INFO("Server address set is ", list);
  std::vector<std::string> servers;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    servers.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (size_t i = 0; i < servers.size(); ++i) LOG_INFO("ServerAddr #", i, " : ", servers[i]);
  std::lock_guard<std::mutex> l(serverIPListMu);
  serverIpList = std::move(servers);
  // Indexes are reset to 0, so programTlsTunnels must run before sendBindRequests uses the list.
  tunnelIdx.assign(serverIpList.size(), 0);
}

// Gives each server a fresh index: two servers on a new client get 9000 and 9001, leaving
// nextTunnelId at 9002. Programming then runs from a copy after the lock is dropped.
void Client::programTlsTunnels() {
  std::vector<std::pair<std::string, int32_t>> todo;
  {
    std::lock_guard<std::mutex> l(serverIPListMu);
    for (size_t i = 0; i < serverIpList.size(); ++i) {
      tunnelIdx[i] = nextTunnelId++;
      todo.emplace_back(serverIpList[i], tunnelIdx[i]);
    }
  }
  for (const auto& [ip, idx] : todo) TunnelProgram(idx, ip, kBindPort, false, true, "", false, 0);
}

bool Client::ProgramTlSTunnel(const std::string& remoteHostName, int32_t dataTunnelId) {
  // Calls are serialised as a whole, so the duplicate test and the append cannot interleave
  // with another call; the list lock itself is not held across the programming, which takes
  // the tunnel lock (tunnel removal takes them the other way round).
  std::lock_guard<std::mutex> serial(programMu);
  int32_t idx = 0;
  {
    std::lock_guard<std::mutex> l(serverIPListMu);
    for (const auto& s : serverIpList) {
      if (s == remoteHostName) {
        LOG_INFOF("Duplicate TLS tunnel: %s , Ingoring", remoteHostName);
        return false;
      }
    }
    // Only read here; it advances after programming succeeds, so a failed attempt leaves the same
    // index for the next call.
    idx = nextTunnelId;
  }
  auto [ok, dup] = TunnelProgram(idx, remoteHostName, kBindPort, false, true, "", false, dataTunnelId);
  if (ok) {
    std::lock_guard<std::mutex> l(serverIPListMu);
    tunnelIdx.push_back(idx);
    serverIpList.push_back(remoteHostName);
    nextTunnelId = idx + 1;
  }
  return ok;
}

// Rebuilds both lists without the matching entries, keeping server and index pairs aligned; the
// server's transaction counter stays in transId as a retired one.
bool Client::RemoveTlSClient(const std::string& remoteHostName) {
  std::lock_guard<std::mutex> l(serverIPListMu);
  std::vector<std::string> keepIps;
  std::vector<int32_t> keepIdx;
  for (size_t i = 0; i < serverIpList.size(); ++i) {
    LOG_DEBUGF("TLS Original Entry: %s,  Matching Entry: %s", serverIpList[i], remoteHostName);
    if (serverIpList[i] == remoteHostName) {
      LOG_DEBUGF("Entry matched at i=%d ", i);
      continue;
    }
    keepIps.push_back(serverIpList[i]);
    keepIdx.push_back(tunnelIdx[i]);
  }
  serverIpList = std::move(keepIps);
  tunnelIdx = std::move(keepIdx);
  return false;
}

std::vector<std::string> Client::ServerIpList() const {
  std::lock_guard<std::mutex> l(serverIPListMu);
  return serverIpList;
}
std::vector<int32_t> Client::TunnelIdxList() const {
  std::lock_guard<std::mutex> l(serverIPListMu);
  return tunnelIdx;
}

uint32_t Client::genTransactionId(const std::string& serverIp) {
  auto [it, added] = transId.try_emplace(serverIp);
  // used takes a running call count, so larger means more recently used; a new server starts at
  // last 0 and gets 1.
  it->second.used = ++transUses;
  uint32_t id = ++it->second.last;
  // Pruning runs only when a new server adds an entry; servers in the locked copy of the list are
  // never pruned.
  if (added && transId.size() > kRetiredCountersKept) forgetRetiredCounters(ServerIpList());
  if (debugMode.load(std::memory_order_relaxed)) LOG_DEBUG("Transaction Id is ", id, " for TLS serverIp ", serverIp);
  return id;
}

// With a 5-byte cluster name, the name is padded to 8 and length becomes (4+8)+(4+4)+(4+8) = 32.
packet Client::frameBindRequestMsg() const {
  packet m;
  m.types = 0x0001;
  attribute addr{0x0004, 8, {0x00, 0x00, 0x17, 0xC0}};
  PutBe32(addr.value, ip2int(sourceIp));
  attribute node{0x8022, 4, {}};
  PutBe32(node.value, nodeId);
  attribute name{0x8023, 0, std::vector<uint8_t>(clusterName.begin(), clusterName.end())};
  while (name.value.size() % 4 != 0) name.value.push_back(0);
  name.length = static_cast<uint16_t>(name.value.size());
  for (auto* a : {&addr, &node, &name}) {
    m.length = static_cast<uint16_t>(m.length + 4 + a->length);
    m.attributes.push_back(*a);
  }
  return m;
}

// Both lists are copied under the lock, so sending never holds serverIPListMu and concurrent list
// changes affect only the next cycle.
void Client::sendBindRequests() {
  packet msg = frameBindRequestMsg();
  std::vector<std::string> ips;
  std::vector<int32_t> idxs;
  {
    std::lock_guard<std::mutex> l(serverIPListMu);
    ips = serverIpList;
    idxs = tunnelIdx;
  }
  for (size_t i = 0; i < ips.size() && i < idxs.size(); ++i) sendBindRequsetToServer(msg, ips[i], idxs[i]);
}

// Nothing is erased until more than kRetiredCountersKept servers are retired. Then nth_element
// moves the least recently used to the front: 258 retired gives drop 2, erasing the two smallest
// used values. Map iterators to other elements stay valid across each erase.
void Client::forgetRetiredCounters(const std::vector<std::string>& configured) {
  std::set<std::string_view> current(configured.begin(), configured.end());
  std::vector<std::map<std::string, TransCounter>::iterator> retired;
  for (auto it = transId.begin(); it != transId.end(); ++it)
    if (!current.count(it->first)) retired.push_back(it);
  if (retired.size() <= kRetiredCountersKept) return;
  const size_t drop = retired.size() - kRetiredCountersKept;
  std::nth_element(retired.begin(), retired.begin() + static_cast<std::ptrdiff_t>(drop - 1), retired.end(),
                   [](auto a, auto b) { return a->second.used < b->second.used; });
  for (size_t i = 0; i < drop; ++i) transId.erase(retired[i]);
}

void Client::sendBindRequsetToServer(const packet& base, const std::string& serverIp, int32_t idx) {
  packet msg = base;
  uint32_t counter = genTransactionId(serverIp);
  msg.transID = TransactionField(counter);
  std::vector<uint8_t> payload = msg.bytes();
  const bool trace = debugMode.load(std::memory_order_relaxed);
  if (trace) {
    char digits[25];
    std::snprintf(digits, sizeof digits, "%024u", counter);
    LOG_DEBUGF("transId is %v  %s", HexString(msg.transID.data(), msg.transID.size()), digits);
    LOG_DEBUG("Bind Request Payload: \n", HexString(payload.data(), payload.size()));
  }
  // IPv4 + UDP 6080 -> 6080 around the message; only the UDP payload leaves the agent.
  std::vector<uint8_t> f(28 + payload.size(), 0);
  // A 20-byte IPv4 header then an 8-byte UDP header; zero fill leaves identification, fragment
  // fields and both checksums 0. 0x45 is version 4 with a five-word header, and byte 8 is the TTL.
  f[0] = 0x45;
  StoreBe16(f.data() + 2, static_cast<uint16_t>(f.size()));
  f[8] = 255;
  f[9] = kProtoUdp;
  Ip4 src = ip2int(sourceIp), dst = ip2int(serverIp);
  for (int i = 0; i < 4; ++i) {
    f[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    f[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  uint32_t sum = 0;
  // One's-complement sum of the ten header words, taken while the checksum field is still zero,
  // with carries folded in before inverting; the UDP checksum stays 0, meaning none in IPv4.
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  StoreBe16(f.data() + 10, static_cast<uint16_t>(~sum));
  StoreBe16(f.data() + 20, kBindPort);
  StoreBe16(f.data() + 22, kBindPort);
  StoreBe16(f.data() + 24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 28);
  if (trace) {
    LOG_DEBUG("bindPacket:\n", HexString(f.data(), f.size()));
    LOG_DEBUG("Bind Request sent to serverIp ", serverIp, " tunnelIdx ", idx);
  }
  PacketPtr pkt = NewPacket();
  // A frame the packet cannot take is dropped silently, after its counter was already consumed.
  if (!pkt->Assign(f.data(), f.size())) return;
  pkt->corvaneMeta.encrTunnelIndex = idx;
  transferToNode(kTunnelInput, std::move(pkt));
}

// Returns a shared copy, so the caller keeps the client alive after a stop or a restart resets the
// pointer.
std::shared_ptr<Client> StunClient() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().client;
}

bool StunClientRunning() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().running;
}

void StartStunClient(const std::string& serverIpList, const std::string& clusterName, uint64_t nodeId,
                     const std::string& sourceIp) {
  if (serverIpList.empty() || serverIpList == "0.0.0.0") {
    LOG_ERROR("Stun server IP not specified");
    return;
  }
  if (sourceIp.empty() || sourceIp == "0.0.0.0") {
    LOG_ERROR("Source TEP not specified for StunClient");
    return;
  }
  std::string list = serverIpList;
  if (TlsAddr != "0.0.0.0") list += "," + TlsAddr;
  StunState& s = St();
  std::thread old;
  {
    std::lock_guard<std::mutex> l(s.mu);
    LOG_INFO("Started StunClient");
    if (s.running) {
      LOG_INFO("StunClient already running");
      return;
    }
    old = std::move(s.th);  // a thread that has ended after a stop
    // The last client's lists belong to its run: until the new client has programmed its
    // tunnels, there is no client to show.
    s.client.reset();
    s.quit = false;
    s.running = true;
    s.th = std::thread([=] {
      try {
        runStunClient(list, clusterName, nodeId, sourceIp);
      } catch (const std::exception& e) {
        // Clearing running lets a later start launch a new thread.
        LOG_ERRORF("%s() - Recovered from Panic %v", "runStunClient", e.what());
        LOG_INFO("Execution resumed.");
        std::lock_guard<std::mutex> l2(St().mu);
        St().running = false;
      }
    });
  }
  // Joined outside the lock, since the ended thread's handler may still need s.mu; moving it out
  // first avoids assigning over a joinable s.th, which calls std::terminate.
  if (old.joinable()) old.join();
}

void StopStunClient() {
  StunState& s = St();
  std::thread th;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.th.joinable()) return;
    s.quit = true;
    th = std::move(s.th);
  }
  // Both happen outside the lock: the thread must reacquire s.mu to leave wait_for, so joining
  // while holding it would deadlock.
  s.cv.notify_all();
  th.join();
}

}  // namespace dplane
