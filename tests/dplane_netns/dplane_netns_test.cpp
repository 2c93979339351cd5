// The TUN interface against the real kernel. main() moves the whole process into a new,
// unnamed network namespace before any thread starts, so every interface and route the
// tests make lives and dies with the process and the host's own set-up is never touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dplane/cea_info.h"
#include "dplane/counters.h"
#include "dplane/overlay.h"
#include "dplane/pipeline.h"
#include "dplane/tun.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;

bool g_isolated = false;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 60000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Interface facts through ioctl on a socket of this namespace (sysfs would show the host's).
struct IfInfo {
  bool exists = false;
  int mtu = 0;
  bool up = false;
  std::string addr;
};
IfInfo Interface(const std::string& name) {
  IfInfo info;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    info.exists = true;
    info.up = (ifr.ifr_flags & IFF_UP) != 0;
    if (ioctl(s, SIOCGIFMTU, &ifr) == 0) info.mtu = ifr.ifr_mtu;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, buf, sizeof buf);
      info.addr = buf;
    }
  }
  close(s);
  return info;
}

// Routes of the namespace's main table through ifName, as "a.b.c.d/n".
std::vector<std::string> RoutesVia(const std::string& ifName) {
  std::ifstream f("/proc/self/net/route");
  std::string line;
  std::getline(f, line);
  std::vector<std::string> out;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    in >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask;
    if (iface != ifName) continue;
    in_addr a{static_cast<in_addr_t>(std::stoul(dst, nullptr, 16))};
    uint32_t m = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    out.push_back(std::string(inet_ntoa(a)) + "/" + std::to_string(__builtin_popcount(m)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string ReadSysctl(const std::string& path) {
  std::ifstream f(path);
  std::string v;
  f >> v;
  return v;
}

class DplaneNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs root to make a network namespace";
    wg.Reset(1);
    initDeviceArc(wg);
    registerNode(kEthernetInput);
    setupArc(kEthernetInput, nullptr, wg);
  }
  void TearDown() override {
    if (!g_isolated) return;
    OverlayRemoveAll();
    DeleteTunTap();
    StopPacketArcs();
  }
  // Takes what reached "ethernetInput" within limit.
  PacketPtr Take(std::chrono::milliseconds limit) {
    PacketQueue* q = StageQueue(kEthernetInput);
    PacketPtr p;
    Eventually(
        [&] {
          if (auto v = q->TryPop()) p = std::move(*v);
          return p != nullptr;
        },
        limit);
    return p;
  }
  StartBarrier wg;
};

TEST_F(DplaneNetns, TunComesUpWithAddressAndMtuAndNoIpv6) {
  CreateTunTap("172.16.50.1");
  std::string name = TunIntfName.Get();
  EXPECT_EQ(name.rfind("utun", 0), 0u) << name;
  IfInfo i = Interface(name);
  ASSERT_TRUE(i.exists);
  EXPECT_TRUE(i.up);
  EXPECT_EQ(i.mtu, 1300);
  EXPECT_EQ(i.addr, "172.16.50.1");
  EXPECT_EQ(ReadSysctl("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"), "1");
  EXPECT_EQ(TunIntfIdx.load(), static_cast<int>(if_nametoindex(name.c_str())));
  EXPECT_EQ(CeaInfo.State(), kStateReady);

  // Creating it again with the same address changes nothing.
  CreateTunTap("172.16.50.1");
  EXPECT_EQ(TunIntfName.Get(), name);
  EXPECT_EQ(TunIntfIdx.load(), static_cast<int>(if_nametoindex(name.c_str())));
  EXPECT_FALSE(Interface("utun1").exists && name != "utun1");
}

TEST_F(DplaneNetns, PacketsIntoTheTunReachEthernetInputButNoIpv6) {
  ClearCounters();
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(OverlayProgram("10.99.0.0/16", 7, false).first);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.99.1.1", &to.sin_addr);
  const char msg[] = "hello through the tun";
  ASSERT_EQ(sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof msg));
  close(s);

  PacketPtr p = Take(60000ms);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->goPkt.HasUdp());
  EXPECT_EQ(Ip4ToString(p->goPkt.Dst()), "10.99.1.1");
  EXPECT_EQ(p->goPkt.DstPort(), 9999);
  EXPECT_EQ(p->goPkt.UdpPayloadLen(), sizeof msg);
  EXPECT_GE(cntrValue(arc::pktCountTunTap), 1u);

  // The kernel's own IPv6 (router solicitations, MLD reports) would come within a second
  // or two of the link going up; none does.
  std::this_thread::sleep_for(2000ms);
  while (PacketPtr extra = Take(10ms)) {
    EXPECT_TRUE(extra->goPkt.HasNetwork()) << "a packet that is not IPv4 reached ethernetInput";
  }
}

TEST_F(DplaneNetns, OverlayRoutesAppearAndVanish) {
  CreateTunTap("172.16.50.1");
  std::string name = TunIntfName.Get();
  EXPECT_EQ(OverlayProgram("10.20.0.0/16", 7, false), std::make_pair(true, false));
  EXPECT_EQ(OverlayProgram("10.20.5.0/24", 8, false), std::make_pair(true, false));
  EXPECT_EQ(OverlayProgram("10.20.0.0/16", 7, false), std::make_pair(true, false)) << "again: already there";
  EXPECT_EQ(RoutesVia(name), (std::vector<std::string>{"10.20.0.0/16", "10.20.5.0/24"}));
  // Already there under a more specific route that covers its first address, and a route of
  // the same prefix that does not go through the TUN, which is not the agent's to take.
  ASSERT_EQ(std::system(("ip route add 10.20.0.0/32 dev " + name).c_str()), 0);
  EXPECT_EQ(OverlayProgram("10.20.0.0/16", 7, false), std::make_pair(true, false)) << "again, under a /32";
  ASSERT_EQ(std::system("ip route add blackhole 10.21.0.0/16"), 0);
  EXPECT_EQ(OverlayProgram("10.21.0.0/16", 7, false), std::make_pair(false, false)) << "someone else's route";
  OverlayRemove("10.21.0.0/16");  // leaves that route alone
  ASSERT_EQ(std::system("ip route del blackhole 10.21.0.0/16"), 0);
  ASSERT_EQ(std::system(("ip route del 10.20.0.0/32 dev " + name).c_str()), 0);

  EXPECT_TRUE(OverlayRemove("10.20.0.0/16"));
  EXPECT_EQ(RoutesVia(name), (std::vector<std::string>{"10.20.5.0/24"}));
  EXPECT_TRUE(OverlayRemove("10.20.5.0/24"));
  EXPECT_TRUE(RoutesVia(name).empty());
  EXPECT_FALSE(OverlayRemove("10.20.5.0/24"));
}

TEST_F(DplaneNetns, DeleteRemovesTheLinkAndEndsTheReader) {
  size_t fds = OpenDescriptors();
  CreateTunTap("172.16.50.1");
  std::string name = TunIntfName.Get();
  OverlayProgram("10.30.0.0/16", 1, false);
  ASSERT_TRUE(Eventually([] { return cntrValue(arc::pktCountTunTap) > 0; }));

  DeleteTunTap();
  EXPECT_FALSE(Interface(name).exists) << "the link is gone when DeleteTunTap returns";
  EXPECT_TRUE(RoutesVia(name).empty());
  EXPECT_EQ(OpenDescriptors(), fds) << "the device and its wake-up descriptor are closed";
  uint64_t reads = cntrValue(arc::pktCountTunTap);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cntrValue(arc::pktCountTunTap), reads);

  // A new interface works, and its routes come back on the next removal of another route.
  CreateTunTap("172.16.60.1");
  std::string second = TunIntfName.Get();
  EXPECT_EQ(Interface(second).addr, "172.16.60.1");
  OverlayProgram("10.40.0.0/16", 2, false);
  EXPECT_TRUE(OverlayRemove("10.40.0.0/16"));
  EXPECT_EQ(RoutesVia(second), (std::vector<std::string>{"10.30.0.0/16"}));
}

}  // namespace
}  // namespace dplane

int main(int argc, char** argv) {
  // Before any thread exists: a namespace is per thread, and threads inherit it.
  dplane::g_isolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
