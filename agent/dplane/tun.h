// The TUN interface: creation with its address and MTU, deletion, the reader thread of
// "deviceInput", and the operating-system routes that send overlay prefixes into it.
//
// The device is held by shared_ptr: the reader and the tunnel readers that write to it keep
// it alive while they use it, and its descriptor is closed when the last of them lets go, so
// no thread ever reads or writes a closed or reused descriptor. DeleteTunTap wakes a reader
// blocked on the device (a read does not end when another thread closes the descriptor)
// and waits until the device is closed, which removes the interface.
//
// The system calls are hooks (TunOps), bound to the Linux implementation by default; unit
// tests bind fakes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dplane/packet.h"
#include "dplane/pipeline.h"
#include "util/globals.h"

namespace dplane {

// An open TUN device: the packet descriptor and the wake-up descriptor of its reader.
struct TunHandle {
  int fd = -1;
  int wake = -1;
  // Every packet read or written carries a virtio-net header (checksum and TCP segmentation
  // offload are on); false for a plain device.
  bool vnet = false;
  // The kernel takes UDP super-packets written to the device (offload devices only).
  bool udpGso = false;
  // The descriptors of the device's further queues (a multi-queue device), each read by a
  // reader of its own; they share the wake-up descriptor.
  std::vector<int> more;
};

// What looking an interface up by its name found.
enum class LinkLookup {
  kFound,
  kMissing,  // the system says there is no such interface
  kFailed,   // no answer (the look-up could not get a descriptor, say): nothing is known
};

struct TunOps {
  // Opens a new TUN device carrying bare IPv4 packets, the system choosing its number;
  // fills *name. fd < 0 with *err on failure.
  std::function<TunHandle(std::string* name, std::string* err)> Open;
  // Index and hardware address text ("" when it has none) of the interface called name.
  std::function<LinkLookup(const std::string& name, int* index, std::string* mac, std::string* err)> InterfaceByName;
  // Gives the interface its address (the peer being the same address) and MTU, switches
  // IPv6 off on it and brings it up.
  std::function<bool(const std::string& name, const std::string& addr, int mtu, std::string* err)> Configure;
  // Waits for one packet and reads it: its length, -1 with *err on failure, or
  // kTunWoken once Wake was called (at once for every later call).
  std::function<long(const TunHandle& h, uint8_t* p, size_t n, std::string* err)> Read;
  // Reads one packet only if one is waiting (kTunEmpty otherwise). Optional: without it the
  // reader hands over one packet per read.
  std::function<long(const TunHandle& h, uint8_t* p, size_t n, std::string* err)> TryRead;
  // Read and TryRead into the pieces of iov, filled in order. Optional: without them a
  // device with offloads reads into one large buffer and copies a small packet out of it.
  std::function<long(const TunHandle& h, const iovec* iov, int iovcnt, std::string* err)> ReadVec;
  std::function<long(const TunHandle& h, const iovec* iov, int iovcnt, std::string* err)> TryReadVec;
  std::function<long(const TunHandle& h, const uint8_t* p, size_t n, std::string* err)> Write;
  // Writes one packet gathered from several pieces. Optional: without it the pieces are
  // joined and go through Write.
  std::function<long(const TunHandle& h, const iovec* iov, int iovcnt, std::string* err)> WriteVec;
  std::function<void(const TunHandle& h)> Wake;
  std::function<void(const TunHandle& h)> Close;
  // True when the interface is up and carries the address addr. Optional: without it an
  // interface that is there counts as configured.
  std::function<bool(const std::string& name, const std::string& addr)> Configured;
  // Adds (or deletes) the route of the prefix cidr through the interface ifName.
  std::function<bool(const std::string& cidr, const std::string& ifName, bool add, std::string* err)> Route;
};
inline constexpr long kTunWoken = -2;
inline constexpr long kTunEmpty = -3;

// The Linux implementation (the default binding).
TunOps LinuxTunOps();
// Binds the hooks (start-up, tests); devices opened earlier keep the hooks they were opened with.
void SetTunOps(TunOps ops);

class TunDevice {
 public:
  // Set once the descriptors are closed, so a deleter can wait for the last user.
  struct ClosedSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    // Waits up to limit; true once closed.
    bool Wait(std::chrono::milliseconds limit) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, limit, [this] { return closed; });
    }
  };

  TunDevice(TunOps ops, TunHandle h, std::string name)
      : ops_(std::move(ops)),
        h_(h),
        name_(std::move(name)),
        closed_(std::make_shared<ClosedSignal>()),
        udpGso_(h.vnet && h.udpGso) {
    queues_.push_back(h_);
    queues_.back().more.clear();
    for (int fd : h_.more) {
      queues_.push_back(queues_.front());
      queues_.back().fd = fd;
    }
  }
  ~TunDevice() {
    ops_.Close(h_);
    std::lock_guard<std::mutex> l(closed_->mu);
    closed_->closed = true;
    closed_->cv.notify_all();
  }
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // How many queues the device has; the reads below take the queue (0 to Queues() - 1).
  int Queues() const { return static_cast<int>(queues_.size()); }
  long Read(uint8_t* p, size_t n, std::string* err, int q = 0) const { return ops_.Read(queues_[q], p, n, err); }
  long TryRead(uint8_t* p, size_t n, std::string* err, int q = 0) const {
    return ops_.TryRead ? ops_.TryRead(queues_[q], p, n, err) : kTunEmpty;
  }
  bool CanReadVec() const { return ops_.ReadVec && ops_.TryReadVec; }
  long ReadVec(const iovec* iov, int iovcnt, std::string* err, int q = 0) const {
    return ops_.ReadVec(queues_[q], iov, iovcnt, err);
  }
  long TryReadVec(const iovec* iov, int iovcnt, std::string* err, int q = 0) const {
    return ops_.TryReadVec(queues_[q], iov, iovcnt, err);
  }
  long Write(const uint8_t* p, size_t n, std::string* err) const { return ops_.Write(h_, p, n, err); }
  long WriteVec(const iovec* iov, int iovcnt, std::string* err) const {
    if (ops_.WriteVec) return ops_.WriteVec(h_, iov, iovcnt, err);
    std::string joined;
    for (int i = 0; i < iovcnt; ++i) joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return ops_.Write(h_, reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), err);
  }
  bool Vnet() const { return h_.vnet; }
  // Whether UDP datagrams may be written as one super-packet; a refused write turns it off.
  bool UdpGso() const { return udpGso_.load(std::memory_order_relaxed); }
  void NoUdpGso() const { udpGso_.store(false, std::memory_order_relaxed); }
  void Wake() const { ops_.Wake(h_); }
  const std::string& Name() const { return name_; }
  std::string String() const { return name_; }
  std::shared_ptr<ClosedSignal> Closed() const { return closed_; }

 private:
  TunOps ops_;
  TunHandle h_;
  std::vector<TunHandle> queues_;  // h_ and one handle per further queue
  std::string name_;
  std::shared_ptr<ClosedSignal> closed_;
  mutable std::atomic<bool> udpGso_;
};

// Device type of eTun.
inline constexpr int kTunModeTun = 1;
inline constexpr int kTunModeTap = 2;

struct eTun {
  uint8_t instance = 0;
  int tunnelMode = 0;
  std::string String() const;
};

// The TUN interface record.
struct eTunIf {
  eTun etun;
  std::shared_ptr<TunDevice> iface;
  int ifNdx = 0;
  std::string macAddr;
  std::optional<Ip4> srcTep;  // the interface address; none when the text was not IPv4
  std::optional<Ip4> remTep;  // the point-to-point peer: the same address
  int mtu = 0;
  std::string srcTepS;  // the address text CreateTunTap was given
  std::string String() const;
};

extern std::atomic<uint8_t> tunnelInstance;
extern std::atomic<bool> etunInited;  // the interface is up; the reader reads only while set
extern util::SharedString TunIntfName;
extern std::atomic<int> TunIntfIdx;

// Creates the TUN interface with address UtunIP, or keeps the one that already has it;
// replaces an interface with another address. Failures are logged.
void CreateTunTap(const std::string& UtunIP);
// Stops the binding-request client, deletes the interface and ends the reader's read.
void DeleteTunTap();

// What TunCheck found.
enum class TunHealth : int {
  kNone = 0,       // no interface, none lost
  kUp = 1,         // the interface is there
  kRecreated = 2,  // it had vanished and was made again, with its address and overlay routes
  kRetrying = 3,   // it vanished and could not be made again yet
  kLost = 4,       // given up after kTunRecreateTries attempts; tried again now and then
  kRestored = 5,   // it was down or had lost its address, and was configured again with its routes
  kUnchecked = 6,  // it could not be looked at (out of descriptors, say); it is looked at again next time
};
inline constexpr int kTunRecreateTries = 3;
// Once given up, one more attempt every this many checks (a minute at the IP watcher's pace):
// what failed for want of descriptors or memory can work a moment later.
inline constexpr int kTunLostRetryEvery = 12;
// Checks that the interface is still there (deleted behind the agent's back, it does not
// come back by itself: reads and writes on its descriptor fail for good). A vanished one is
// made again with its address and its overlay routes, one attempt per call. One that was set
// down or lost its address (which takes its routes with it) is configured again and its
// overlay routes added back, with the same bound on attempts. After kTunRecreateTries
// failed attempts in a row it is reported lost, and tried again every kTunLostRetryEvery
// checks.
TunHealth TunCheck();

// A copy of the interface record of instance 1, if there is one.
std::optional<eTunIf> OsTun();
// The device of instance 1 for writing received packets; null without an interface.
std::shared_ptr<TunDevice> OsTunDevice();

// Adds (add) or deletes the OS route of prefix cidr into the TUN interface and keeps the
// underlay table; true on success.
bool osRouteProgram(const std::string& cidr, bool add);

// The interface index of the system interface ifName, or an error text.
bool getIfNdxFromIfName(const std::string& ifName, int* index, std::string* mac, std::string* err);

// The TUN reader, thread of "deviceInput" (one per process): reads the device's first queue.
// The readers of its further queues are started with it (TunReaderQueues() - 1 of them).
void ceaDeviceInput(StartBarrier& wg);

// How many queues the TUN device is opened with, each with a reader thread: packets of one
// flow always come through the same queue, so several flows are read on several cores. Half
// the cores, at most 4 (CEA_TUN_QUEUES overrides it, 1 to 8); SetTunReaderQueues sets it for
// the pipelines started after it.
int TunReaderQueues();
void SetTunReaderQueues(int queues);

}  // namespace dplane
