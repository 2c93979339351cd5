// An in-process fake of the TUN and route system calls for unit tests: Open hands out
// devices named "utun<N>", Configure and Route are recorded (Route keeps a routing table
// and refuses what the kernel would), Read blocks on a per-device inbox that the test
// fills, Wake ends a blocked Read for good, Write records. Install() binds the fake; the
// destructor binds the Linux calls again.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dplane/tun.h"
#include "util/testutil.h"

namespace dplane::testing {

class FakeTun {
 public:
  using Bytes = std::vector<uint8_t>;
  struct RouteOp {
    std::string cidr;
    std::string ifName;
    bool add;
    bool operator==(const RouteOp&) const = default;
  };

  ~FakeTun() { SetTunOps(LinuxTunOps()); }

  void Install() {
    TunOps o;
    o.Open = [this](std::string* name, std::string* err) {
      std::lock_guard<std::mutex> l(mu_);
      TunHandle h;
      if (failOpen_) {
        *err = "open /dev/net/tun: no such device";
        return h;
      }
      h.fd = next_++;
      h.wake = h.fd;
      h.vnet = vnet_;
      h.udpGso = udpGso_;
      *name = "utun" + std::to_string(h.fd);
      devs_[h.fd].name = *name;
      for (int q = 1; q < queues_; ++q) {
        h.more.push_back(next_++);
        devs_[h.more.back()].name = *name;
      }
      links_.insert(*name);
      ++opened_;
      return h;
    };
    o.InterfaceByName = [this](const std::string& name, int* index, std::string* mac, std::string* err) {
      std::lock_guard<std::mutex> l(mu_);
      if (failLookup_) {
        *err = "looking up interface " + name + ": Too many open files";
        return LinkLookup::kFailed;
      }
      if (!links_.count(name)) {
        *err = "Unable to fine interface with matching name " + name;
        return LinkLookup::kMissing;
      }
      *index = 100 + static_cast<int>(name.size());
      mac->clear();
      return LinkLookup::kFound;
    };
    o.Configure = [this](const std::string& name, const std::string& addr, int mtu, std::string* err) {
      std::lock_guard<std::mutex> l(mu_);
      configured_.push_back(name + " " + addr + " " + std::to_string(mtu));
      if (failConfigure_) {
        *err = "address: file exists";
        return false;
      }
      addrs_[name] = addr;
      return true;
    };
    o.Configured = [this](const std::string& name, const std::string& addr) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = addrs_.find(name);
      return it != addrs_.end() && it->second == addr;
    };
    o.Read = [this](const TunHandle& h, uint8_t* p, size_t n, std::string* err) -> long {
      std::unique_lock<std::mutex> l(mu_);
      Dev& d = devs_[h.fd];
      d.reads++;
      cv_.notify_all();
      cv_.wait(l, [&] { return d.woken || d.vanished || !d.inbox.empty(); });
      if (d.woken) return kTunWoken;
      if (d.vanished) {
        *err = "read: File descriptor in bad state";
        return -1;
      }
      Bytes b = std::move(d.inbox.front());
      d.inbox.pop_front();
      size_t k = std::min(n, b.size());
      std::copy(b.begin(), b.begin() + static_cast<long>(k), p);
      return static_cast<long>(k);
    };
    o.Write = [this](const TunHandle& h, const uint8_t* p, size_t n, std::string* err) -> long {
      std::lock_guard<std::mutex> l(mu_);
      if (devs_[h.fd].vanished) {
        *err = "write: File descriptor in bad state";
        return -1;
      }
      devs_[h.fd].written.emplace_back(p, p + n);
      return static_cast<long>(n);
    };
    // Records the pieces joined, as Write does; a kernel that refuses UDP super-packets
    // (RefuseUdpGso) fails the write of one, as the kernel would.
    o.WriteVec = [this](const TunHandle& h, const iovec* iov, int iovcnt, std::string* err) -> long {
      Bytes b;
      for (int i = 0; i < iovcnt; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        b.insert(b.end(), p, p + iov[i].iov_len);
      }
      std::lock_guard<std::mutex> l(mu_);
      if (devs_[h.fd].vanished) {
        *err = "write: File descriptor in bad state";
        return -1;
      }
      if (h.vnet && refuseUdpGso_ && b.size() > 1 && b[1] == 5) {
        *err = "write: Invalid argument";
        ++refused_;
        return -1;
      }
      devs_[h.fd].written.push_back(b);
      return static_cast<long>(b.size());
    };
    // The queues of a device share its wake-up, as the real ones share one descriptor.
    o.Wake = [this](const TunHandle& h) {
      std::lock_guard<std::mutex> l(mu_);
      devs_[h.fd].woken = true;
      for (int fd : h.more) devs_[fd].woken = true;
      cv_.notify_all();
    };
    o.Close = [this](const TunHandle& h) {
      std::lock_guard<std::mutex> l(mu_);
      links_.erase(devs_[h.fd].name);
      // Routes through a link go with it.
      for (auto it = table_.begin(); it != table_.end();) it = it->second == devs_[h.fd].name ? table_.erase(it) : ++it;
      devs_[h.fd].closed = true;
      for (int fd : h.more) devs_[fd].closed = true;
      cv_.notify_all();
    };
    o.Route = [this](const std::string& cidr, const std::string& ifName, bool add, std::string* err) {
      std::lock_guard<std::mutex> l(mu_);
      ops_.push_back({cidr, ifName, add});
      if (add) {
        auto it = table_.find(cidr);
        if (it != table_.end() && it->second != ifName) {
          *err = "File exists";
          return false;
        }
        table_[cidr] = ifName;
        return true;
      }
      auto it = table_.find(cidr);
      if (it == table_.end() || it->second != ifName) {
        *err = "No such process";
        return false;
      }
      table_.erase(it);
      return true;
    };
    SetTunOps(o);
  }

  // Queues a packet for the reader of device fd.
  void Inject(int fd, Bytes b) {
    std::lock_guard<std::mutex> l(mu_);
    devs_[fd].inbox.push_back(std::move(b));
    cv_.notify_all();
  }
  // Waits until the reader of device fd has started at least n reads.
  bool WaitReads(int fd, int n, std::chrono::milliseconds limit = util::testing::kWaitLimit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return devs_[fd].reads >= n; });
  }
  // The interface deleted behind the agent's back: every read and write of fd fails at once.
  // The interface and the routes through it are gone too, as after "ip link del".
  void Vanish(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    Dev& d = devs_[fd];
    d.vanished = true;
    links_.erase(d.name);
    for (auto it = table_.begin(); it != table_.end();) it = it->second == d.name ? table_.erase(it) : ++it;
    cv_.notify_all();
  }
  // The interface set down or stripped of its address behind the agent's back ("ip link set
  // down", "ip addr flush"): the routes through it are gone, the device stays.
  void Unconfigure(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    addrs_.erase(name);
    for (auto it = table_.begin(); it != table_.end();) it = it->second == name ? table_.erase(it) : ++it;
  }
  void FailConfigure(bool fail) {
    std::lock_guard<std::mutex> l(mu_);
    failConfigure_ = fail;
  }
  std::vector<Bytes> Written(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    return devs_[fd].written;
  }
  int Reads(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    return devs_[fd].reads;
  }
  bool Closed(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    return devs_[fd].closed;
  }
  bool LinkUp(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return links_.count(name) != 0;
  }
  std::vector<std::string> Configured() {
    std::lock_guard<std::mutex> l(mu_);
    return configured_;
  }
  std::vector<RouteOp> RouteOps() {
    std::lock_guard<std::mutex> l(mu_);
    return ops_;
  }
  void ClearRouteOps() {
    std::lock_guard<std::mutex> l(mu_);
    ops_.clear();
  }
  std::map<std::string, std::string> Table() {
    std::lock_guard<std::mutex> l(mu_);
    return table_;
  }
  // Routes of someone else, which an add of the same prefix must not take over.
  void AddForeignRoute(const std::string& cidr) {
    std::lock_guard<std::mutex> l(mu_);
    table_[cidr] = "eth0";
  }
  // Devices opened from now on carry a virtio-net header and (udpGso) say the kernel takes
  // UDP super-packets; refuse makes the writes of such packets fail all the same.
  void SetOffload(bool vnet, bool udpGso, bool refuse = false) {
    std::lock_guard<std::mutex> l(mu_);
    vnet_ = vnet;
    udpGso_ = udpGso;
    refuseUdpGso_ = refuse;
  }
  int Refused() {
    std::lock_guard<std::mutex> l(mu_);
    return refused_;
  }
  void FailOpen(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    failOpen_ = f;
  }
  // Look-ups of interfaces get no answer, as when the process is out of descriptors.
  void FailLookup(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    failLookup_ = f;
  }
  int Opened() {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }
  // Devices opened from now on have n queues, numbered on from the first queue's descriptor.
  void SetQueues(int n) {
    std::lock_guard<std::mutex> l(mu_);
    queues_ = n;
  }

 private:
  struct Dev {
    std::string name;
    std::deque<Bytes> inbox;
    std::vector<Bytes> written;
    int reads = 0;
    bool woken = false;
    bool closed = false;
    bool vanished = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Dev> devs_;
  std::set<std::string> links_;
  std::map<std::string, std::string> table_;  // prefix -> interface
  std::vector<std::string> configured_;
  std::map<std::string, std::string> addrs_;  // the address of each configured, up interface
  bool failConfigure_ = false;
  std::vector<RouteOp> ops_;
  int next_ = 3;
  int opened_ = 0;
  int queues_ = 1;
  bool failOpen_ = false;
  bool failLookup_ = false;
  bool vnet_ = false, udpGso_ = false, refuseUdpGso_ = false;
  int refused_ = 0;
};

}  // namespace dplane::testing
