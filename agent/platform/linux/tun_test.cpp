// Queue steering of a multi-queue TUN device: the steering program run by the kernel on
// packets of a table (which flows share a queue, which are spread), and a real device of
// four queues in a network namespace of its own, read while flows of datagrams, some of
// them fragmented, go out through it. Looking an interface up without a descriptor to spare.
#include "platform/linux/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/offload.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pkt {
  std::string src = "172.16.50.1", dst = "10.99.0.1";
  uint8_t proto = IPPROTO_UDP;
  uint16_t sport = 40000, dport = 5301;
  uint16_t id = 1;
  uint16_t frag = 0;  // flags and fragment offset
  size_t payload = 16;
  uint8_t ttl = 64;
  uint8_t version = 4;
};

Bytes Build(const Pkt& p) {
  const size_t l4 = p.proto == IPPROTO_TCP ? 20 : 8;
  Bytes b(20 + l4 + p.payload, 0);
  b[0] = static_cast<uint8_t>(p.version << 4 | 5);
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[4] = static_cast<uint8_t>(p.id >> 8);
  b[5] = static_cast<uint8_t>(p.id);
  b[6] = static_cast<uint8_t>(p.frag >> 8);
  b[7] = static_cast<uint8_t>(p.frag);
  b[8] = p.ttl;
  b[9] = p.proto;
  inet_pton(AF_INET, p.src.c_str(), &b[12]);
  inet_pton(AF_INET, p.dst.c_str(), &b[16]);
  b[20] = static_cast<uint8_t>(p.sport >> 8);
  b[21] = static_cast<uint8_t>(p.sport);
  b[22] = static_cast<uint8_t>(p.dport >> 8);
  b[23] = static_cast<uint8_t>(p.dport);
  for (size_t i = 20 + l4; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + p.id);
  return b;
}

bool Root() { return geteuid() == 0; }

// Whether this system lets the process load the program at all (a sandbox may forbid BPF);
// a program the kernel refuses as invalid is a fault and fails the tests instead.
bool BpfAllowed() {
  std::string err;
  int fd = TunSteeringProgram(&err);
  if (fd >= 0) close(fd);
  return fd >= 0 || (errno != EPERM && errno != ENOSYS);
}

class Steering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Root() || !BpfAllowed()) GTEST_SKIP() << "loading the program needs root and BPF";
    std::string err;
    prog_ = TunSteeringProgram(&err);
    ASSERT_GE(prog_, 0) << err;
  }
  void TearDown() override {
    if (prog_ >= 0) close(prog_);
  }
  // What the program returns for the IPv4 packet ip; the kernel takes it modulo the number of
  // queues (as a 16-bit value). The test run wants an Ethernet header in front, which it
  // strips before the program runs, as the device has none.
  uint16_t Run(const Bytes& ip) {
    Bytes frame(14, 0);
    frame[12] = 0x08;
    frame.insert(frame.end(), ip.begin(), ip.end());
    union bpf_attr a {};
    a.test.prog_fd = static_cast<uint32_t>(prog_);
    a.test.data_in = reinterpret_cast<uint64_t>(frame.data());
    a.test.data_size_in = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(syscall(SYS_bpf, BPF_PROG_TEST_RUN, &a, sizeof a), 0) << std::strerror(errno);
    return static_cast<uint16_t>(a.test.retval);
  }
  int prog_ = -1;
};

// Packets that must share a queue: what changes between them is not part of the flow, or
// (UDP, other protocols) the ports, which fragments do not carry.
TEST_F(Steering, PacketsOfOneFlowShareTheQueue) {
  struct Case {
    const char* what;
    Pkt a, b;
  };
  Pkt tcp;
  tcp.proto = IPPROTO_TCP;
  Pkt tcpLong = tcp, tcpOtherId = tcp, tcpOtherTtl = tcp;
  tcpLong.payload = 1200;
  tcpOtherId.id = 999;
  tcpOtherTtl.ttl = 3;
  Pkt udp, udpPorts, udpFirstFrag, udpLaterFrag, icmp, icmpOther;
  udpPorts.sport = 1234;
  udpPorts.dport = 53;
  udpFirstFrag.frag = 0x2000;        // more fragments, offset 0
  udpLaterFrag.frag = 0x0000 | 185;  // last fragment, offset 1480
  udpLaterFrag.payload = 3;
  icmp.proto = IPPROTO_ICMP;
  icmpOther = icmp;
  icmpOther.id = 77;
  const Case cases[] = {
      {"TCP segment lengths", tcp, tcpLong},
      {"TCP ip ids", tcp, tcpOtherId},
      {"TCP ttl", tcp, tcpOtherTtl},
      {"UDP ports", udp, udpPorts},
      {"UDP datagram and first fragment", udp, udpFirstFrag},
      {"UDP datagram and later fragment", udp, udpLaterFrag},
      {"ICMP", icmp, icmpOther},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(Build(c.a)), Run(Build(c.b))) << c.what;
}

// Flows that differ in what the program hashes land on all the queues; whatever is not IPv4
// or too short to read goes to the first.
TEST_F(Steering, FlowsSpreadOverTheQueues) {
  constexpr int kQueues = 4;
  std::set<int> byPorts, byAddress, byProto;
  for (int i = 0; i < 32; ++i) {
    Pkt t;
    t.proto = IPPROTO_TCP;
    t.sport = static_cast<uint16_t>(40000 + i);
    byPorts.insert(Run(Build(t)) % kQueues);
    Pkt u;
    u.dst = "10.99.0." + std::to_string(1 + i);
    byAddress.insert(Run(Build(u)) % kQueues);
    Pkt o;
    o.proto = static_cast<uint8_t>(IPPROTO_UDP + 1 + i);
    byProto.insert(Run(Build(o)) % kQueues);
  }
  EXPECT_EQ(byPorts.size(), static_cast<size_t>(kQueues)) << "TCP connections of one address pair";
  EXPECT_EQ(byAddress.size(), static_cast<size_t>(kQueues)) << "destinations";
  EXPECT_EQ(byProto.size(), static_cast<size_t>(kQueues)) << "protocols";

  Pkt v6;
  v6.version = 6;
  EXPECT_EQ(Run(Build(v6)), 0);
  Pkt cut;
  cut.proto = IPPROTO_TCP;
  Bytes header = Build(cut);
  header.resize(20);
  EXPECT_EQ(Run(header), 0) << "a TCP packet cut behind its IPv4 header";
  Pkt tcpFrag;
  tcpFrag.proto = IPPROTO_TCP;
  tcpFrag.frag = 0x2000;
  Pkt tcpFragOtherPorts = tcpFrag;
  tcpFragOtherPorts.sport = 1;
  EXPECT_EQ(Run(Build(tcpFrag)), Run(Build(tcpFragOtherPorts))) << "a TCP fragment goes by its addresses";
}

// A real device of four queues, in a network namespace of this thread's own: UDP flows to
// eight destinations, each datagram numbered, every fifth so large it leaves in fragments.
// Every flow must come out of one queue only, in order, its fragments with it, and the flows
// must use more than one queue.
TEST(TunQueues, EveryFlowLeavesThroughOneQueueInOrder) {
  if (!Root() || !BpfAllowed()) GTEST_SKIP() << "needs root and BPF";
  constexpr int kQueues = 4, kFlows = 8, kPerFlow = 30;
  std::thread([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::string name, err;
    bool vnet = false;
    std::vector<int> more;
    int fd = TunOpenQueues("mqtest%d", kQueues, &name, &vnet, &more, &err);
    ASSERT_GE(fd, 0) << err;
    ASSERT_EQ(more.size(), static_cast<size_t>(kQueues - 1)) << "the kernel refused queues";
    ASSERT_TRUE(TunConfigure(name, "10.77.0.1", 1300, &err)) << err;
    ASSERT_TRUE(RouteViaInterface("10.78.0.0/16", name, true, &err)) << err;
    std::vector<int> queues{fd};
    queues.insert(queues.end(), more.begin(), more.end());

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int dont = IP_PMTUDISC_DONT;
    setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    // Flow f numbers its datagrams in their first payload bytes; every fifth one has 3000
    // bytes, which go out as three fragments.
    for (int i = 0; i < kPerFlow; ++i) {
      for (int f = 0; f < kFlows; ++f) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(6000 + f));
        to.sin_addr.s_addr = htonl(0x0A4E0001u + static_cast<uint32_t>(f));
        Bytes d(i % 5 == 4 ? 3000 : 40, 0);
        d[0] = static_cast<uint8_t>(f);
        d[1] = static_cast<uint8_t>(i);
        ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
      }
    }
    close(s);

    // flow -> queues it came through; datagrams (first pieces) seen per flow, in order.
    std::map<int, std::set<int>> queuesOf;
    std::map<int, std::vector<int>> seen;
    int fragments = 0, datagrams = 0;
    // The kernel may hand some packets over after sendto returned: read until every
    // datagram is there or nothing more comes for a while.
    for (int idle = 0; datagrams < kFlows * kPerFlow && idle < 50;) {
      bool any = false;
      for (int q = 0; q < kQueues; ++q) {
        static uint8_t buf[kVnetHdrLen + 70000];
        for (;;) {
          long n = TunTryRead(queues[q], buf, sizeof buf, &err);
          if (n == -3) break;
          ASSERT_GT(n, static_cast<long>(kVnetHdrLen + 20)) << err;
          any = true;
          const uint8_t* ip = buf + kVnetHdrLen;
          if (ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP) continue;
          const int f = static_cast<int>(ip[19]) - 1;
          if (ip[16] != 10 || ip[17] != 78 || f < 0 || f >= kFlows) continue;
          queuesOf[f].insert(q);
          const uint16_t frag = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
          if (frag & 0x3fff) ++fragments;
          if ((frag & 0x1fff) != 0) continue;  // a later fragment: no UDP header, no number
          const size_t ihl = (ip[0] & 0xf) * 4u;
          seen[f].push_back(ip[ihl + 9]);
          ++datagrams;
        }
      }
      if (!any) {
        ++idle;
        std::vector<pollfd> fds;
        for (int q : queues) fds.push_back({q, POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
      } else {
        idle = 0;
      }
    }
    for (int q : queues) close(q);
    EXPECT_GE(fragments, kFlows * (kPerFlow / 5) * 2) << "the large datagrams were not fragmented";
    std::set<int> used;
    for (int f = 0; f < kFlows; ++f) {
      EXPECT_EQ(queuesOf[f].size(), 1u) << "flow " << f << " left through several queues";
      used.insert(queuesOf[f].begin(), queuesOf[f].end());
      std::vector<int> want(kPerFlow);
      for (int i = 0; i < kPerFlow; ++i) want[i] = i;
      EXPECT_EQ(seen[f], want) << "flow " << f;
    }
    EXPECT_GT(used.size(), 1u) << "all flows on one queue";
  }).join();
}

// Looking an interface up takes a descriptor: without one there is no answer, which must
// not read as "no such interface" (the caller would drop an interface that is there).
TEST(InterfaceLookup, WithoutADescriptorNothingIsKnown) {
  int index = 0;
  std::string mac, err;
  bool missing = true;
  EXPECT_TRUE(InterfaceByName("lo", &index, &mac, &err, &missing)) << err;
  EXPECT_GT(index, 0);
  EXPECT_FALSE(InterfaceByName("cea-none0", &index, &mac, &err, &missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(err, "Unable to fine interface with matching name cea-none0");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool found = InterfaceByName("lo", &index, &mac, &err, &missing);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(found);
  EXPECT_FALSE(missing);
  EXPECT_NE(err.find(std::strerror(EMFILE)), std::string::npos) << err;
}

}  // namespace
}  // namespace platform
