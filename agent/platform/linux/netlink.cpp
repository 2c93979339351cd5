/*
 * Reads and changes routes of the main table through rtnetlink. Each public call opens an
 * NlSocket, sends one request built in a RouteReq, and collects the replies that carry that
 * request's sequence number until NLMSG_DONE or an ACK. DumpRoutes turns a dump into RouteInfo
 * records of main-table unicast routes; GetDefaultRoute, FindHostRoute and FindAgentHostRoute pick
 * from those. ChangeHostRoute sends one add or delete of a /32 or /128 route marked with
 * kAgentRouteProtocol. ReplaceHostRoute chains an exclusive add, an ownership check and a replace.
 * InterfaceIPv4 uses getifaddrs instead of netlink.
 */
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace platform {

namespace {

class NlSocket {
 public:
  NlSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of child processes that are started with exec.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
      timeval tv{5, 0};  // the kernel answers at once; this only bounds a broken socket
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~NlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The error number the kernel refused the last request with; 0 when it did not refuse.
  int kernelError() const { return kernelError_; }

  bool Send(nlmsghdr* h, std::string* err) {
    // Receive skips every message whose sequence number differs, so a socket reused for several
    // requests, as in RemoveAgentRoutes, never mixes up their replies.
    h->nlmsg_seq = ++seq_;
    // Reset here so that kernelError describes only this request.
    kernelError_ = 0;
    // A zeroed address has nl_pid 0, which addresses the kernel.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::sendto(fd_, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      *err = std::string("netlink send: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Reads replies to the last request until its ACK or NLMSG_DONE; each data message
  // goes to onMsg. False with *err on a kernel error.
  bool Receive(const std::function<void(const nlmsghdr*)>& onMsg, std::string* err) {
    // A dump can span several datagrams; each recv reads one, and the loop runs until NLMSG_DONE.
    // After the 5 s receive timeout, recv fails with EAGAIN and the call reports it.
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = std::string("netlink receive: ") + std::strerror(errno);
        return false;
      }
      // NLMSG_NEXT lowers n by each message it passes, and NLMSG_OK stops at a header that would
      // run past the bytes received.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // An error code of 0 is the acknowledgement that NLM_F_ACK asked for. The kernel sends
          // errors as negative errno values, so they are negated here.
          if (e->error == 0) return true;
          kernelError_ = -e->error;
          *err = std::strerror(-e->error);
          return false;
        }
        onMsg(h);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
  int kernelError_ = 0;
};

// A route request: header, rtmsg and attributes in one buffer.
struct RouteReq {
  // 512 zeroed bytes hold the header, the rtmsg and the few attributes built here; rtmsg fields
  // left unset stay 0. alignas makes the casts in h() and rt() land on aligned storage.
  alignas(nlmsghdr) unsigned char buf[512] = {};
  RouteReq() { h().nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)); }
  nlmsghdr& h() { return *reinterpret_cast<nlmsghdr*>(buf); }
  rtmsg& rt() { return *reinterpret_cast<rtmsg*>(buf + NLMSG_HDRLEN); }
  void AddAttr(int type, const void* data, size_t len) {
    // Each attribute starts at the aligned end of the message so far. Example: the header plus
    // rtmsg is 28 bytes; an IPv4 RTA_DST adds RTA_LENGTH(4) = 8 bytes, so the length becomes 36.
    size_t off = NLMSG_ALIGN(h().nlmsg_len);
    rtattr a{};
    a.rta_type = static_cast<unsigned short>(type);
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(buf + off, &a, sizeof a);
    std::memcpy(buf + off + RTA_LENGTH(0), data, len);
    h().nlmsg_len = static_cast<uint32_t>(off + RTA_ALIGN(a.rta_len));
  }
};

struct Addr {
  int family = 0;
  unsigned char bytes[16] = {};
  size_t len = 0;
};

// IPv4 is tried before IPv6. The bytes stay in network order, and len (4 or 16) later becomes the
// prefix length, 32 or 128.
bool ParseAddr(const std::string& text, Addr* a) {
  if (inet_pton(AF_INET, text.c_str(), a->bytes) == 1) {
    a->family = AF_INET;
    a->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), a->bytes) == 1) {
    a->family = AF_INET6;
    a->len = 16;
    return true;
  }
  return false;
}

// inet_ntop writes the canonical form, so "::0:1" and "::1" compare equal once both pass through
// this function; on failure the result is "".
std::string AddrText(int family, const void* p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, p, buf, sizeof buf);
  return buf;
}

struct RouteInfo {
  int family = 0;
  int dstLen = 0;
  std::string dst, gateway;
  int oif = 0;
  uint32_t metric = 0;
  int protocol = 0;
};

bool DumpRoutes(int family, std::vector<RouteInfo>* out, std::string* err) {
  NlSocket s;
  if (!s.ok()) {
    *err = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  RouteReq req;
  // A dump returns the family's routes from every table, so main-table filtering happens in the
  // callback.
  req.h().nlmsg_type = RTM_GETROUTE;
  req.h().nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.rt().rtm_family = static_cast<unsigned char>(family);
  if (!s.Send(&req.h(), err)) return false;
  return s.Receive(
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // rtm_table is one byte; when an RTA_TABLE attribute is present, it carries the full table
        // number and overrides it.
        uint32_t table = rt->rtm_table;
        RouteInfo ri;
        ri.family = rt->rtm_family;
        ri.dstLen = rt->rtm_dst_len;
        ri.protocol = rt->rtm_protocol;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          switch (a->rta_type) {
            case RTA_DST:
              ri.dst = AddrText(rt->rtm_family, RTA_DATA(a));
              break;
            case RTA_GATEWAY:
              ri.gateway = AddrText(rt->rtm_family, RTA_DATA(a));
              break;
            case RTA_OIF:
              ri.oif = *static_cast<const int*>(RTA_DATA(a));
              break;
            case RTA_PRIORITY:
              ri.metric = *static_cast<const uint32_t*>(RTA_DATA(a));
              break;
            case RTA_TABLE:
              table = *static_cast<const uint32_t*>(RTA_DATA(a));
              break;
            default:
              break;
          }
        }
        // Routes in local, broadcast or other tables never reach the callers.
        if (table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST) out->push_back(ri);
      },
      err);
}

// kernelError, when given, gets the error number the kernel refused the change with (0 for
// any other failure).
bool ChangeHostRoute(int type, int flags, const std::string& ip, const std::string& gateway, int ifIndex,
                     std::string* err, int* kernelError = nullptr) {
  // Cleared first so that every failure before the kernel answers reports 0.
  if (kernelError) *kernelError = 0;
  Addr dst, gw;
  if (!ParseAddr(ip, &dst)) {
    *err = "not an IP address: " + ip;
    return false;
  }
  // A gateway must be of the destination's family.
  if (!gateway.empty() && (!ParseAddr(gateway, &gw) || gw.family != dst.family)) {
    *err = "unusable gateway: " + gateway;
    return false;
  }
  NlSocket s;
  if (!s.ok()) {
    *err = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  RouteReq req;
  req.h().nlmsg_type = static_cast<uint16_t>(type);
  req.h().nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  rtmsg& rt = req.rt();
  rt.rtm_family = static_cast<unsigned char>(dst.family);
  // The full prefix length (4*8 = 32 or 16*8 = 128) makes this a host route.
  rt.rtm_dst_len = static_cast<unsigned char>(dst.len * 8);
  rt.rtm_table = RT_TABLE_MAIN;
  // On a delete the kernel matches the protocol too: a route of someone else's stays.
  rt.rtm_protocol = kAgentRouteProtocol;
  // A delete sends RT_SCOPE_NOWHERE, which the kernel does not match against the route's scope.
  // Without a gateway the route is link scope, since the target is directly on the link; with one
  // it is universe scope.
  rt.rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt.rtm_type = RTN_UNICAST;
  req.AddAttr(RTA_DST, dst.bytes, dst.len);
  if (!gateway.empty()) req.AddAttr(RTA_GATEWAY, gw.bytes, gw.len);
  // An ifIndex of 0 or less leaves the choice of interface to the kernel.
  if (ifIndex > 0) req.AddAttr(RTA_OIF, &ifIndex, sizeof ifIndex);
  if (!s.Send(&req.h(), err)) return false;
  // A change returns no data, only the ACK or an error, so the callback ignores everything.
  bool ok = s.Receive([](const nlmsghdr*) {}, err);
  if (!ok && kernelError) *kernelError = s.kernelError();
  return ok;
}

// The host route to ip in the main table that carries the agent's mark, if any.
bool FindAgentHostRoute(const Addr& a, std::string* err) {
  std::vector<RouteInfo> routes;
  if (!DumpRoutes(a.family, &routes, err)) return false;
  const std::string canon = AddrText(a.family, a.bytes);
  for (const auto& r : routes)
    if (r.protocol == kAgentRouteProtocol && r.dstLen == static_cast<int>(a.len * 8) && r.dst == canon) return true;
  return false;
}

}  // namespace

bool GetDefaultRoute(int family, DefaultRoute* out, std::string* err) {
  std::vector<RouteInfo> routes;
  if (!DumpRoutes(family, &routes, err)) return false;
  const RouteInfo* best = nullptr;
  for (const auto& r : routes) {
    // Only default routes (prefix length 0) count, and only those with an output interface. The
    // lowest metric wins; on a tie the earlier route stays. Example: metrics 600 and 100 pick 100.
    if (r.dstLen != 0 || r.oif == 0) continue;
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) {
    *err = "no default route";
    return false;
  }
  char name[IF_NAMESIZE] = {};
  // This fails when the interface has gone away since the dump.
  if (!if_indextoname(static_cast<unsigned>(best->oif), name)) {
    *err = "default route interface " + std::to_string(best->oif) + " has no name";
    return false;
  }
  out->ifName = name;
  out->ifIndex = best->oif;
  out->gateway = best->gateway;
  return true;
}

bool ReplaceHostRoute(const std::string& ip, const std::string& gateway, int ifIndex, std::string* err) {
  // The kernel replaces whichever route has the same destination and metric, whoever put it
  // there: the route is only added where there is none, and replaced only when it is ours.
  int refused = 0;
  // NLM_F_EXCL makes the kernel refuse with EEXIST when a matching route exists. Any other
  // failure, local or from the kernel, ends the call at the next line.
  if (ChangeHostRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ip, gateway, ifIndex, err, &refused)) return true;
  if (refused != EEXIST) return false;
  Addr a;
  if (!ParseAddr(ip, &a)) return false;
  std::string findErr;
  if (!FindAgentHostRoute(a, &findErr)) {
    *err = findErr.empty() ? "a host route that the agent did not add is in place" : findErr;
    return false;
  }
  // Replacing only after the route is confirmed as the agent's leaves other routes untouched.
  return ChangeHostRoute(RTM_NEWROUTE, NLM_F_REPLACE, ip, gateway, ifIndex, err);
}

bool DeleteHostRoute(const std::string& ip, std::string* err) {
  // The route is matched by destination, the main table and the agent's protocol number.
  return ChangeHostRoute(RTM_DELROUTE, 0, ip, "", 0, err);
}

// Unlike FindAgentHostRoute, this accepts a route of any protocol; a failed dump reads as not
// found.
bool FindHostRoute(const std::string& ip, std::string* gateway) {
  Addr a;
  if (!ParseAddr(ip, &a)) return false;
  std::vector<RouteInfo> routes;
  std::string err;
  if (!DumpRoutes(a.family, &routes, &err)) return false;
  std::string canon = AddrText(a.family, a.bytes);
  for (const auto& r : routes) {
    if (r.dstLen == static_cast<int>(a.len * 8) && r.dst == canon) {
      if (gateway) *gateway = r.gateway;
      return true;
    }
  }
  return false;
}

bool RemoveAgentRoutes(int* removed, std::string* err) {
  *removed = 0;
  NlSocket s;
  if (!s.ok()) {
    *err = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  bool ok = true;
  // When one family's dump fails, the error is kept and the other family is still handled; *err
  // holds the last failure.
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<RouteInfo> routes;
    std::string e;
    if (!DumpRoutes(family, &routes, &e)) {
      *err = e;
      ok = false;
      continue;
    }
    for (const auto& r : routes) {
      Addr dst;
      // Routes not marked as the agent's are skipped. So is a route whose destination text does
      // not parse, since no RTA_DST can be built for it; a default route (dstLen 0) is deleted
      // without RTA_DST.
      if (r.protocol != kAgentRouteProtocol || (r.dstLen > 0 && !ParseAddr(r.dst, &dst))) continue;
      RouteReq req;
      req.h().nlmsg_type = RTM_DELROUTE;
      req.h().nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      rtmsg& rt = req.rt();
      rt.rtm_family = static_cast<unsigned char>(family);
      rt.rtm_dst_len = static_cast<unsigned char>(r.dstLen);
      rt.rtm_table = RT_TABLE_MAIN;
      rt.rtm_protocol = kAgentRouteProtocol;
      rt.rtm_scope = RT_SCOPE_NOWHERE;
      rt.rtm_type = RTN_UNICAST;
      if (r.dstLen > 0) req.AddAttr(RTA_DST, dst.bytes, dst.len);
      // The interface and metric narrow the delete to this exact route when several of the agent's
      // routes share a destination.
      if (r.oif > 0) req.AddAttr(RTA_OIF, &r.oif, sizeof r.oif);
      if (r.metric > 0) req.AddAttr(RTA_PRIORITY, &r.metric, sizeof r.metric);
      // Receive runs only if Send succeeded; either failure is recorded, and the loop moves on to
      // the next route.
      if (!s.Send(&req.h(), &e) || !s.Receive([](const nlmsghdr*) {}, &e)) {
        *err = r.dst + "/" + std::to_string(r.dstLen) + ": " + e;
        ok = false;
        continue;
      }
      // Only deletes the kernel acknowledged are counted.
      ++*removed;
    }
  }
  return ok;
}

std::string InterfaceIPv4(const std::string& ifName) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string out;
  // The first AF_INET entry under the name, in the order getifaddrs lists them, is taken.
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || ifName != i->ifa_name) continue;
    out = AddrText(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    break;
  }
  freeifaddrs(all);
  return out;
}

}  // namespace platform
