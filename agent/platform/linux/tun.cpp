#include "platform/linux/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/linux/netlink.h"

namespace platform {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// One rtnetlink request with its acknowledgement, on a socket of its own.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    Hdr()->nlmsg_type = type;
    Hdr()->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  template <typename T>
  T* Body() {
    size_t off = buf_.size();
    buf_.resize(off + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + off);
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t off = NLMSG_ALIGN(buf_.size());
    buf_.resize(off + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + off);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }

  // Sends the request; for a dump, hands each reply message to onMsg. Returns 0 or an errno.
  template <typename F>
  int Run(F&& onMsg) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    static std::atomic<uint32_t> seq{1};
    Hdr()->nlmsg_seq = seq.fetch_add(1);
    Hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    int rc = 0;
    if (sendto(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      rc = errno;
    } else {
      rc = Receive(fd, Hdr()->nlmsg_seq, onMsg);
    }
    close(fd);
    return rc;
  }
  int Run() {
    return Run([](const nlmsghdr*) {});
  }

 private:
  nlmsghdr* Hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

  template <typename F>
  static int Receive(int fd, uint32_t seq, F& onMsg) {
    std::vector<char> rb(32768);
    for (;;) {
      ssize_t n = recv(fd, rb.data(), rb.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(rb.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          return -e->error;
        }
        onMsg(h);
      }
    }
  }

  std::vector<uint8_t> buf_;
};

bool ParseCidr(const std::string& cidr, in_addr* addr, int* len) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), addr) != 1) return false;
  std::string n = cidr.substr(slash + 1);
  if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) return false;
  *len = std::stoi(n);
  return *len <= 32;
}

// True when the main table holds the route of addr/len through ifindex.
// Reads the attributes of one route message.
void RouteOf(const nlmsghdr* h, uint32_t* dst, int* oif) {
  auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  int alen = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(r); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    if (a->rta_type == RTA_DST) std::memcpy(dst, RTA_DATA(a), 4);
    if (a->rta_type == RTA_OIF) std::memcpy(oif, RTA_DATA(a), 4);
  }
}

bool RouteThrough(in_addr addr, int len, int ifindex) {
  // The route the kernel matches for the prefix's first address: one answer instead of a dump
  // of the whole table, which made a configuration of many routes sent again quadratic.
  {
    NetlinkRequest req(RTM_GETROUTE, NLM_F_ACK);
    auto* rt = req.Body<rtmsg>();
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 32;
    rt->rtm_flags = RTM_F_FIB_MATCH;
    req.Attr(RTA_DST, &addr, 4);
    bool found = false;
    int rc = req.Run([&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      uint32_t dst = 0;
      int oif = 0;
      RouteOf(h, &dst, &oif);
      found = r->rtm_table == RT_TABLE_MAIN && r->rtm_dst_len == len && dst == addr.s_addr && oif == ifindex;
    });
    if (rc == 0 && found) return true;
  }
  // A more specific route over that address hides the prefix from the lookup: the dump decides.
  NetlinkRequest req(RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = req.Body<rtmsg>();
  rt->rtm_family = AF_INET;
  bool found = false;
  req.Run([&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_table != RT_TABLE_MAIN || r->rtm_dst_len != len) return;
    uint32_t dst = 0;
    int oif = 0;
    RouteOf(h, &dst, &oif);
    if (dst == addr.s_addr && oif == ifindex) found = true;
  });
  return found;
}

}  // namespace

int TunOpen(const std::string& pattern, std::string* name, std::string* err) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = "open /dev/net/tun: " + ErrnoText(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", pattern.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = "TUNSETIFF: " + ErrnoText(errno);
    close(fd);
    return -1;
  }
  *name = ifr.ifr_name;
  return fd;
}

bool TunProbeUdpGso(int fd, unsigned offloads) {
  // The flags of kernel 6.2; a kernel that does not know them refuses the call whole.
  constexpr unsigned kUso4 = 0x20, kUso6 = 0x40;
  if (ioctl(fd, TUNSETOFFLOAD, offloads | kUso4 | kUso6) < 0) return false;
  return ioctl(fd, TUNSETOFFLOAD, offloads) == 0;
}

namespace {

// Opens the device with offloads (flags: IFF_MULTI_QUEUE or 0); -1 where the kernel refuses
// them, and the caller falls back to a plain device.
int OpenOffloadDevice(const std::string& pattern, short flags, std::string* name, bool* udpGso, std::string* err) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = "open /dev/net/tun: " + ErrnoText(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | flags);
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", pattern.c_str());
  int hdrLen = 10;  // struct virtio_net_hdr, without the mergeable-buffer count
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4;
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) < 0 ||
      ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
    // The device (not persistent) disappears with the descriptor.
    close(fd);
    return -1;
  }
  // Without the plain offloads back in place the device would hand out UDP super-packets.
  const bool uso = TunProbeUdpGso(fd, offloads);
  if (!uso && ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
    close(fd);
    return -1;
  }
  *udpGso = uso;
  *name = ifr.ifr_name;
  return fd;
}

// A further queue of the multi-queue device name; -1 when the kernel refuses it.
int AttachQueue(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bpf_insn Insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

}  // namespace

int TunSteeringProgram(std::string* err) {
  // r6 holds the packet for the absolute loads (which give 0 for the program when they reach
  // past its end); r7 the IPv4 header length, r8 the key, r9 the protocol. Every step of the
  // mix works on 32 bits; the kernel takes the result modulo the number of queues.
  constexpr uint8_t kAlu64 = BPF_ALU64, kAlu = BPF_ALU;
  const bpf_insn prog[] = {
      Insn(kAlu64 | BPF_MOV | BPF_X, 6, 1, 0, 0),                                // 0: r6 = packet
      Insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0),                                // 1: r0 = version, length
      Insn(kAlu64 | BPF_MOV | BPF_X, 7, 0, 0, 0),                                // 2
      Insn(kAlu64 | BPF_RSH | BPF_K, 0, 0, 0, 4),                                // 3
      Insn(BPF_JMP | BPF_JNE | BPF_K, 0, 0, 25, 4),                              // 4: not IPv4 -> 30
      Insn(kAlu64 | BPF_AND | BPF_K, 7, 0, 0, 0xf),                              // 5
      Insn(kAlu64 | BPF_LSH | BPF_K, 7, 0, 0, 2),                                // 6: r7 = header bytes
      Insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12),                               // 7: source address
      Insn(kAlu64 | BPF_MOV | BPF_X, 8, 0, 0, 0),                                // 8
      Insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 16),                               // 9: destination address
      Insn(kAlu | BPF_MUL | BPF_K, 0, 0, 0, static_cast<int32_t>(0x9e3779b1u)),  // 10
      Insn(kAlu | BPF_XOR | BPF_X, 8, 0, 0, 0),                                  // 11
      Insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 9),                                // 12: protocol
      Insn(kAlu64 | BPF_MOV | BPF_X, 9, 0, 0, 0),                                // 13
      Insn(kAlu | BPF_LSH | BPF_K, 0, 0, 0, 24),                                 // 14
      Insn(kAlu | BPF_XOR | BPF_X, 8, 0, 0, 0),                                  // 15
      Insn(BPF_JMP | BPF_JNE | BPF_K, 9, 0, 5, IPPROTO_TCP),                     // 16: not TCP -> 22
      Insn(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 6),                                // 17: flags, fragment offset
      Insn(kAlu | BPF_AND | BPF_K, 0, 0, 0, 0x3fff),                             // 18
      Insn(BPF_JMP | BPF_JNE | BPF_K, 0, 0, 2, 0),                               // 19: a fragment -> 22
      Insn(BPF_LD | BPF_IND | BPF_W, 0, 7, 0, 0),                                // 20: both ports
      Insn(kAlu | BPF_ADD | BPF_X, 8, 0, 0, 0),                                  // 21
      Insn(kAlu | BPF_MOV | BPF_X, 0, 8, 0, 0),                                  // 22: finish (murmur3's)
      Insn(kAlu | BPF_RSH | BPF_K, 0, 0, 0, 16),                                 // 23
      Insn(kAlu | BPF_XOR | BPF_X, 8, 0, 0, 0),                                  // 24
      Insn(kAlu | BPF_MUL | BPF_K, 8, 0, 0, static_cast<int32_t>(0x85ebca6bu)),  // 25
      Insn(kAlu | BPF_MOV | BPF_X, 0, 8, 0, 0),                                  // 26
      Insn(kAlu | BPF_RSH | BPF_K, 0, 0, 0, 13),                                 // 27
      Insn(kAlu | BPF_XOR | BPF_X, 0, 8, 0, 0),                                  // 28
      Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),                                      // 29
      Insn(kAlu64 | BPF_MOV | BPF_K, 0, 0, 0, 0),                                // 30: queue 0
      Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),                                      // 31
  };
  static const char kLicense[] = "Proprietary";
  union bpf_attr attr {};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uint64_t>(prog);
  attr.insn_cnt = sizeof prog / sizeof prog[0];
  attr.license = reinterpret_cast<uint64_t>(kLicense);
  long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
  if (fd < 0) {
    const int e = errno;
    *err = "loading the queue-steering program: " + ErrnoText(e);
    errno = e;  // callers may tell a forbidden load from a refused program
    return -1;
  }
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

int TunOpenOffload(const std::string& pattern, std::string* name, bool* vnet, std::string* err, bool* udpGso) {
  std::vector<int> none;
  return TunOpenQueues(pattern, 1, name, vnet, &none, err, udpGso);
}

int TunOpenQueues(const std::string& pattern, int queues, std::string* name, bool* vnet, std::vector<int>* more,
                  std::string* err, bool* udpGso) {
  *vnet = false;
  more->clear();
  if (udpGso) *udpGso = false;
  const char* want = std::getenv("CEA_TUN_OFFLOAD");
  if (want != nullptr && std::string(want) == "0") return TunOpen(pattern, name, err);
  bool uso = false;
  int fd = -1;
  if (queues > 1) {
    fd = OpenOffloadDevice(pattern, IFF_MULTI_QUEUE, name, &uso, err);
    if (fd >= 0) {
      std::string why;
      int prog = TunSteeringProgram(&why);
      // Without the program the kernel would pick queues by the flow it last saw written
      // through each queue, which can move a flow from one queue to another.
      if (prog >= 0 && ioctl(fd, TUNSETSTEERINGEBPF, &prog) == 0) {
        for (int q = 1; q < queues; ++q) {
          int qfd = AttachQueue(*name);
          if (qfd < 0) break;
          more->push_back(qfd);
        }
      }
      if (prog >= 0) close(prog);  // the device holds the program
    }
  }
  if (fd < 0) fd = OpenOffloadDevice(pattern, 0, name, &uso, err);
  if (fd < 0) return TunOpen(pattern, name, err);
  if (udpGso) *udpGso = uso;
  *vnet = true;
  return fd;
}

long TunWriteVec(int fd, const iovec* iov, int iovcnt, std::string* err) {
  for (;;) {
    ssize_t r = writev(fd, iov, iovcnt);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd f{fd, POLLOUT, 0};
      poll(&f, 1, 100);
      continue;
    }
    *err = "write: " + ErrnoText(errno);
    return -1;
  }
}

int WakeFdOpen(std::string* err) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) *err = "eventfd: " + ErrnoText(errno);
  return fd;
}

void WakeFdSignal(int wakefd) {
  uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable for ever after.
  [[maybe_unused]] ssize_t n = write(wakefd, &one, sizeof one);
}

long TunRead(int fd, int wakefd, uint8_t* p, size_t n, std::string* err) {
  iovec one{p, n};
  return TunReadVec(fd, wakefd, &one, 1, err);
}

long TunReadVec(int fd, int wakefd, const iovec* iov, int iovcnt, std::string* err) {
  // The device is non-blocking: read first and wait only when it is empty, so a busy
  // device costs one system call per packet, not two.
  for (;;) {
    ssize_t r = readv(fd, iov, iovcnt);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *err = "read: " + ErrnoText(errno);
      return -1;
    }
    pollfd fds[2] = {{wakefd, POLLIN, 0}, {fd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      *err = "poll: " + ErrnoText(errno);
      return -1;
    }
    if (fds[0].revents) return -2;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      *err = "device closed";
      return -1;
    }
  }
}

long TunTryRead(int fd, uint8_t* p, size_t n, std::string* err) {
  iovec one{p, n};
  return TunTryReadVec(fd, &one, 1, err);
}

long TunTryReadVec(int fd, const iovec* iov, int iovcnt, std::string* err) {
  for (;;) {
    ssize_t r = readv(fd, iov, iovcnt);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return -3;
    *err = "read: " + ErrnoText(errno);
    return -1;
  }
}

long TunWrite(int fd, const uint8_t* p, size_t n, std::string* err) {
  iovec one{const_cast<uint8_t*>(p), n};
  return TunWriteVec(fd, &one, 1, err);
}

bool InterfaceByName(const std::string& name, int* index, std::string* mac, std::string* err, bool* missing) {
  // The look-up needs a socket of its own: without one (out of descriptors, say) it tells
  // nothing about the interface, which only the kernel's "no such device" does.
  if (missing) *missing = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "looking up interface " + name + ": socket: " + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  int rc = -1;
  int e = ENODEV;
  if (name.size() < sizeof ifr.ifr_name) {
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    rc = ::ioctl(fd, SIOCGIFINDEX, &ifr);
    e = errno;
  }
  ::close(fd);
  if (rc != 0) {
    if (e == ENODEV) {
      if (missing) *missing = true;
      *err = "Unable to fine interface with matching name " + name;
    } else {
      *err = "looking up interface " + name + ": " + std::strerror(e);
    }
    return false;
  }
  *index = ifr.ifr_ifindex;
  mac->clear();
  // A TUN device has no hardware address; other interfaces show theirs.
  std::ifstream f("/sys/class/net/" + name + "/address");
  std::string a;
  if (f >> a && a != "00:00:00:00:00:00") *mac = a;
  return true;
}

bool LinkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

constexpr uint32_t kTunTxQueueLen = 4096;

bool TunConfigure(const std::string& name, const std::string& addr, int mtu, std::string* err) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) {
    *err = "no interface " + name;
    return false;
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
    *err = "not an IPv4 address: " + addr;
    return false;
  }
  // Before the link comes up, so the kernel never sends its own IPv6 (router
  // solicitations, MLD) into the pipeline. A kernel without IPv6 has nothing to switch off.
  {
    std::ofstream f("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
    if (f) f << "1\n";
  }
  {
    NetlinkRequest req(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
    auto* ifa = req.Body<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = 32;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = idx;
    req.Attr(IFA_LOCAL, &a, 4);
    req.Attr(IFA_ADDRESS, &a, 4);
    if (int rc = req.Run()) {
      *err = "address: " + ErrnoText(rc);
      return false;
    }
  }
  {
    NetlinkRequest req(RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = req.Body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(idx);
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    req.Attr32(IFLA_MTU, static_cast<uint32_t>(mtu));
    // The kernel's default of 500 packets overflows in bursts at tunnel rates; the drops
    // then stall TCP across the overlay.
    req.Attr32(IFLA_TXQLEN, kTunTxQueueLen);
    if (int rc = req.Run()) {
      *err = "link: " + ErrnoText(rc);
      return false;
    }
  }
  return true;
}

bool TunConfigured(const std::string& name, const std::string& addr) {
  in_addr want{};
  if (inet_pton(AF_INET, addr.c_str(), &want) != 1) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // nothing known: nothing to mend
  bool up = false;
  bool has = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || name != i->ifa_name) continue;
    up = up || (i->ifa_flags & IFF_UP) != 0;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      has = true;
    }
  }
  freeifaddrs(list);
  return up && has;
}

bool RouteViaInterface(const std::string& cidr, const std::string& ifName, bool add, std::string* err) {
  in_addr a{};
  int len = 0;
  if (!ParseCidr(cidr, &a, &len)) {
    *err = "invalid prefix " + cidr;
    return false;
  }
  unsigned idx = if_nametoindex(ifName.c_str());
  if (idx == 0) {
    *err = "no interface " + ifName;
    return false;
  }
  // Never replace a route that belongs to someone else: create exclusively, and accept
  // an existing route only when it already goes through this interface.
  NetlinkRequest req(add ? RTM_NEWROUTE : RTM_DELROUTE, NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0));
  auto* rt = req.Body<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(len);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = kAgentRouteProtocol;
  rt->rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  rt->rtm_type = RTN_UNICAST;
  if (len > 0) req.Attr(RTA_DST, &a, 4);
  req.Attr32(RTA_OIF, idx);
  int rc = req.Run();
  if (rc == EEXIST && add && RouteThrough(a, len, static_cast<int>(idx))) rc = 0;
  if (rc) {
    *err = ErrnoText(rc);
    return false;
  }
  return true;
}

}  // namespace platform
