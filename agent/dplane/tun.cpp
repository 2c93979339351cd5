#include "dplane/tun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "dplane/cea_info.h"
#include "dplane/counters.h"
#include "dplane/log_limit.h"
#include "dplane/overlay.h"
#include "dplane/overlay_tree.h"
#include "dplane/underlay.h"
#include "platform/linux/offload.h"
#include "platform/linux/tun.h"
#include "util/log.h"
#include "util/messages.h"

namespace dplane {

// Defined by the binding-request client when it is linked in.
__attribute__((weak)) void StopStunClient();

std::atomic<uint8_t> tunnelInstance{0};
std::atomic<bool> etunInited{false};
util::SharedString TunIntfName;
std::atomic<int> TunIntfIdx{0};

namespace {

// How long DeleteTunTap waits for the users of the device to let go of it.
constexpr auto kCloseWait = std::chrono::seconds(2);

struct TunState {
  std::mutex opMu;             // one CreateTunTap / DeleteTunTap at a time
  std::mutex mu;               // the fields below
  std::condition_variable cv;  // the reader waits here while the interface is down
  TunOps ops;
  std::map<uint8_t, eTunIf> osTuns;
  std::shared_ptr<TunDevice> ceaTunIf;  // the device the reader reads from
  // An interface that vanished under a session (under opMu): its address, the attempts to
  // make it again, and whether they were given up.
  std::string lostTep;
  int recreateTries = 0;
  bool recreateGaveUp = false;
  // Failed attempts in a row to configure again an interface that was set down or lost its
  // address; given up at kTunRecreateTries.
  int restoreFails = 0;
  // Checks since the last attempt, once given up (either way).
  int lostChecks = 0;
};

TunState& State() {
  static TunState* s = [] {
    auto* st = new TunState();  // outlives the reader thread
    st->ops = LinuxTunOps();
    return st;
  }();
  return *s;
}

TunOps Ops() {
  TunState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.ops;
}

// Opens a new device and builds its record (`dplane.eTun.createTun`).
std::optional<eTunIf> createTun(const TunOps& ops, uint8_t inst) {
  std::string name, err;
  TunHandle h = ops.Open(&name, &err);
  if (h.fd < 0) {
    LOG_INFO("Unable to allocate TUN interface:", err);
    return std::nullopt;
  }
  auto dev = std::make_shared<TunDevice>(ops, h, name);
  LOG_INFOF("Interface allocated: %v", name);
  eTunIf rec;
  if (!getIfNdxFromIfName(name, &rec.ifNdx, &rec.macAddr, &err)) {
    LOG_ERRORF("Unable to get tap interface Name %s", err);
    return std::nullopt;  // dev closes here
  }
  rec.etun.instance = inst;
  rec.iface = std::move(dev);
  return rec;
}

void assignTunIP(const TunOps& ops, const eTunIf& rec) {
  LOG_INFO("Platform: linux");
  std::string err;
  std::string addr = rec.srcTep ? Ip4ToString(*rec.srcTep) : rec.srcTepS;
  if (!ops.Configure(rec.iface->Name(), addr, rec.mtu, &err)) {
    LOG_ERROR("IP address Configuration failed for ", rec.iface->Name(), ": ", err);
    return;
  }
  LOG_INFO("Assigned IP address ", rec.srcTepS);
}

void MarkUp() {
  TunState& s = State();
  {
    std::lock_guard<std::mutex> l(s.mu);
    etunInited.store(true, std::memory_order_release);
  }
  s.cv.notify_all();
  CeaInfo.SetState(kStateReady);
}

// Closes and forgets the device of instance 1; its OS routes went with it.
void DropDeviceLocked() {
  TunState& s = State();
  etunInited.store(false, std::memory_order_release);
  std::shared_ptr<TunDevice> dev;
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.osTuns.find(kTunInstance);
    if (it == s.osTuns.end()) return;
    dev = std::move(it->second.iface);
    s.osTuns.erase(it);
    if (s.ceaTunIf == dev) s.ceaTunIf.reset();
  }
  OverlayOsRoutesGone();
  s.cv.notify_all();  // a reader pausing after failed reads lets go at once
  dev->Wake();
  auto closed = dev->Closed();
  dev.reset();
  // The reader lets go as soon as it wakes; a tunnel reader after its current write.
  bool done = closed->Wait(kCloseWait);
  if (!done) LOG_WARN("TUN device still in use; it closes with its last user");
}

void DeleteLocked() {
  if (StopStunClient) StopStunClient();
  LOG_INFO("Deleting tuntap interface");
  DropDeviceLocked();
}

void ForgetLost() {
  TunState& s = State();
  s.lostTep.clear();
  s.recreateTries = 0;
  s.recreateGaveUp = false;
  s.restoreFails = 0;
  s.lostChecks = 0;
}

void CreateLocked(const std::string& UtunIP) {
  TunState& s = State();
  tunnelInstance.store(kTunInstance, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> l(s.mu);
    auto it = s.osTuns.find(kTunInstance);
    if (it != s.osTuns.end()) {
      bool same = it->second.srcTepS == UtunIP;
      l.unlock();
      if (same) {
        MarkUp();
        return;
      }
      DeleteLocked();
      CreateLocked(UtunIP);
      return;
    }
  }
  TunOps ops = Ops();
  std::optional<eTunIf> made = createTun(ops, kTunInstance);
  if (!made) {
    LOG_ERROR("TUN device failed to get created");
    return;
  }
  eTunIf& rec = *made;
  LOG_INFO("**** TunIf details ", rec.String());
  LOG_INFO("Created TUN inteface ", rec.String());
  rec.srcTepS = UtunIP;
  LOG_INFO("SrcTep string is ", rec.srcTepS);
  Ip4 a = 0;
  if (ParseIp4(UtunIP, &a)) {
    rec.srcTep = a;
    rec.remTep = a;
  }
  LOG_INFO("tep16 is ", rec.srcTep ? Ip4ToString(*rec.srcTep) : std::string("<nil>"));
  rec.mtu = kTunMtu;
  assignTunIP(ops, rec);
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.osTuns[kTunInstance] = rec;
    s.ceaTunIf = rec.iface;
  }
  TunIntfName.Set(rec.iface->Name());
  TunIntfIdx.store(rec.ifNdx, std::memory_order_relaxed);
  MarkUp();
}

}  // namespace

TunOps LinuxTunOps() {
  TunOps o;
  o.Open = [](std::string* name, std::string* err) {
    TunHandle h;
    h.fd = platform::TunOpenQueues("utun%d", TunReaderQueues(), name, &h.vnet, &h.more, err, &h.udpGso);
    if (h.fd < 0) return h;
    h.wake = platform::WakeFdOpen(err);
    if (h.wake < 0) {
      ::close(h.fd);
      for (int fd : h.more) ::close(fd);
      h.more.clear();
      h.fd = -1;
    }
    return h;
  };
  o.InterfaceByName = [](const std::string& name, int* index, std::string* mac, std::string* err) {
    bool missing = false;
    if (platform::InterfaceByName(name, index, mac, err, &missing)) return LinkLookup::kFound;
    return missing ? LinkLookup::kMissing : LinkLookup::kFailed;
  };
  o.Configure = platform::TunConfigure;
  o.Configured = platform::TunConfigured;
  o.Read = [](const TunHandle& h, uint8_t* p, size_t n, std::string* err) {
    return platform::TunRead(h.fd, h.wake, p, n, err);
  };
  o.TryRead = [](const TunHandle& h, uint8_t* p, size_t n, std::string* err) {
    return platform::TunTryRead(h.fd, p, n, err);
  };
  o.ReadVec = [](const TunHandle& h, const iovec* iov, int iovcnt, std::string* err) {
    return platform::TunReadVec(h.fd, h.wake, iov, iovcnt, err);
  };
  o.TryReadVec = [](const TunHandle& h, const iovec* iov, int iovcnt, std::string* err) {
    return platform::TunTryReadVec(h.fd, iov, iovcnt, err);
  };
  o.Write = [](const TunHandle& h, const uint8_t* p, size_t n, std::string* err) {
    return platform::TunWrite(h.fd, p, n, err);
  };
  o.WriteVec = [](const TunHandle& h, const iovec* iov, int iovcnt, std::string* err) {
    return platform::TunWriteVec(h.fd, iov, iovcnt, err);
  };
  o.Wake = [](const TunHandle& h) { platform::WakeFdSignal(h.wake); };
  o.Close = [](const TunHandle& h) {
    ::close(h.fd);
    for (int fd : h.more) ::close(fd);
    ::close(h.wake);
  };
  o.Route = platform::RouteViaInterface;
  return o;
}

void SetTunOps(TunOps ops) {
  TunState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.ops = std::move(ops);
}

std::string eTun::String() const {
  const char* mode = tunnelMode == kTunModeTun ? "TUN" : tunnelMode == kTunModeTap ? "TAP" : "";
  return "instance=" + std::to_string(instance) + ", tunnelMode=" + mode;
}

std::string eTunIf::String() const {
  return "etun={" + etun.String() + "} iface=" + (iface ? iface->String() : std::string("<nil>")) +
         " ifNdx=" + std::to_string(ifNdx) + " mac=" + macAddr +
         " srcTep=" + (srcTep ? Ip4ToString(*srcTep) : std::string("<nil>")) +
         " remTep=" + (remTep ? Ip4ToString(*remTep) : std::string("<nil>")) + " mtu=" + std::to_string(mtu) +
         " secTeps=" + srcTepS;
}

bool getIfNdxFromIfName(const std::string& ifName, int* index, std::string* mac, std::string* err) {
  return Ops().InterfaceByName(ifName, index, mac, err) == LinkLookup::kFound;
}

void CreateTunTap(const std::string& UtunIP) {
  std::lock_guard<std::mutex> op(State().opMu);
  ForgetLost();
  CreateLocked(UtunIP);
}

void DeleteTunTap() {
  std::lock_guard<std::mutex> op(State().opMu);
  ForgetLost();
  DeleteLocked();
}

TunHealth TunCheck() {
  TunState& s = State();
  std::lock_guard<std::mutex> op(s.opMu);
  std::string name, tep;
  int index = 0;
  int mtu = kTunMtu;
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.osTuns.find(kTunInstance);
    if (it != s.osTuns.end()) {
      name = it->second.iface->Name();
      index = it->second.ifNdx;
      tep = it->second.srcTepS;
      mtu = it->second.mtu;
    }
  }
  // Given up: only every kTunLostRetryEvery-th check makes another attempt.
  auto resting = [&s](bool gaveUp) {
    if (!gaveUp) return false;
    if (++s.lostChecks < kTunLostRetryEvery) return true;
    s.lostChecks = 0;
    return false;
  };
  if (!name.empty()) {
    int now = 0;
    std::string mac, err;
    const TunOps ops = Ops();
    const LinkLookup found = ops.InterfaceByName(name, &now, &mac, &err);
    if (found == LinkLookup::kFailed) {
      // No answer says nothing about the interface: dropping it here would turn a moment
      // without descriptors into a session without its TUN.
      static LogLimiter limit;
      if (uint64_t n = limit.Admit()) LOG_WARN("TUN interface ", name, " could not be checked: ", err, Suppressed(n));
      return TunHealth::kUnchecked;
    }
    if (found == LinkLookup::kFound && now == index) {
      if (!ops.Configured || ops.Configured(name, tep)) {
        s.restoreFails = 0;
        s.lostChecks = 0;
        return TunHealth::kUp;
      }
      const bool gaveUp = s.restoreFails >= kTunRecreateTries;
      if (resting(gaveUp)) return TunHealth::kLost;
      LOG_ERROR("TUN interface ", name, " is down or lost its address ", tep, "; configuring it again");
      if (ops.Configure(name, tep, mtu, &err)) {
        s.restoreFails = 0;
        s.lostChecks = 0;
        // The kernel took the routes through the interface away with its address or link.
        OverlayOsRoutesGone();
        OverlayOsRoutesRestore();
        util::InsertMessage("TUN interface " + name + " was down or had lost its address; configured again with " +
                            tep);
        return TunHealth::kRestored;
      }
      LOG_ERROR("TUN interface ", name, " could not be configured again: ", err);
      if (++s.restoreFails < kTunRecreateTries) return TunHealth::kRetrying;
      if (!gaveUp) {
        util::InsertMessage("TUN interface " + name + " could not be configured again; the session is not connected");
      }
      return TunHealth::kLost;
    }
    LOG_ERROR("TUN interface ", name, " is gone", err.empty() ? "" : ": ", err);
    util::InsertMessage("TUN interface " + name + " was removed; recreating it");
    DropDeviceLocked();
    s.lostTep = tep;
    s.recreateTries = 0;
    s.recreateGaveUp = false;
    s.lostChecks = 0;
  } else if (s.lostTep.empty()) {
    return TunHealth::kNone;
  }
  if (resting(s.recreateGaveUp)) return TunHealth::kLost;
  ++s.recreateTries;
  CreateLocked(s.lostTep);
  if (std::optional<eTunIf> made = OsTun()) {
    OverlayOsRoutesRestore();
    cntrIncrement(arc::pktCountTunTapRecreated);
    LOG_INFO("TUN interface recreated as ", made->iface->Name(), " with address ", s.lostTep);
    util::InsertMessage("TUN interface recreated as " + made->iface->Name() + " with address " + s.lostTep);
    ForgetLost();
    return TunHealth::kRecreated;
  }
  cntrIncrement(arc::pktCountTunTapRecreateFailed);
  if (s.recreateTries < kTunRecreateTries) return TunHealth::kRetrying;
  LOG_ERROR("TUN interface could not be recreated after ", s.recreateTries, " attempts; trying again every ",
            kTunLostRetryEvery, " checks");
  if (!s.recreateGaveUp) util::InsertMessage("TUN interface could not be recreated; the session is not connected");
  s.recreateGaveUp = true;
  return TunHealth::kLost;
}

std::optional<eTunIf> OsTun() {
  TunState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.osTuns.find(kTunInstance);
  if (it == s.osTuns.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<TunDevice> OsTunDevice() {
  TunState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.osTuns.find(kTunInstance);
  return it == s.osTuns.end() ? nullptr : it->second.iface;
}

bool osRouteProgram(const std::string& cidr, bool add) {
  std::string ifName, gw;
  {
    TunState& s = State();
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.osTuns.find(kTunInstance);
    if (it == s.osTuns.end()) {
      LOG_ERROR("Missing OS TAP instance");
      cntrIncrement(arc::pktCountOSRouteProgramFailMissingTAP);
      return false;
    }
    ifName = it->second.iface->Name();
    gw = it->second.remTep ? Ip4ToString(*it->second.remTep) : std::string();
  }
  std::optional<Prefix4> p = ParsePrefix4(cidr);
  if (!p) {
    LOG_ERROR("Failed parsing CIDR with err; ", "invalid CIDR address: ", cidr);
    cntrIncrement(arc::pktCountOSRouteProgramSkippedCIDRFail);
    return false;
  }
  std::string err;
  if (!Ops().Route(PrefixToString(*p), ifName, add, &err)) {
    LOG_ERROR(add ? "Route Addition of " : "Route Deletion of ", cidr, "failed with error: ", err);
    cntrIncrement(add ? arc::pktCountOSRouteAddFail : arc::pktCountOSRouteDelFail);
    return false;
  }
  updateUnderlayMap(cidr, gw, add);
  return true;
}

namespace {

// nowait: only a packet that is already waiting (kTunEmpty otherwise).
long ReadPlain(const TunDevice& dev, int q, PacketPtr* out, std::string* err, bool nowait) {
  PacketPtr pkt = NewPacket();
  long n = nowait ? dev.TryRead(pkt->Raw() + kHeadroom, kTunReadSize, err, q)
                  : dev.Read(pkt->Raw() + kHeadroom, kTunReadSize, err, q);
  if (n < 0) return n;
  pkt->SetData(kHeadroom, static_cast<size_t>(n));
  pkt->Decode();
  *out = std::move(pkt);
  return n;
}

// Room for a packet in an ordinary record, its ESP-style trailer left behind it.
constexpr size_t kRecordRoom = kBufferSize - kHeadroom - kEspTrailerMax;
static_assert(kRecordRoom >= kTunReadSize);

// One read of a device with offloads. The read fills the header and the first kRecordRoom
// bytes of the packet straight into a fresh record and only what lies beyond into the large
// buffer, so an ordinary packet costs neither a copy nor a touch of the 64 KB. A TCP
// super-packet takes the large buffer with it (the next read gets a fresh one) after its
// first bytes are moved in front of the rest. A packet the data plane cannot carry leaves
// *out empty.
long ReadOffloaded(const TunDevice& dev, int q, std::unique_ptr<uint8_t[]>& scratch, PacketPtr* out, std::string* err,
                   bool nowait) {
  if (!scratch) scratch = NewLargeBuffer();
  PacketPtr pkt = NewPacket();
  uint8_t* at = pkt->Raw() + kHeadroom - platform::kVnetHdrLen;
  iovec iov[2] = {{at, platform::kVnetHdrLen + kRecordRoom},
                  {scratch.get() + kHeadroom + kRecordRoom, platform::kMaxSuperPacket - kRecordRoom}};
  long n;
  if (dev.CanReadVec()) {
    n = nowait ? dev.TryReadVec(iov, 2, err, q) : dev.ReadVec(iov, 2, err, q);
  } else {
    // Hooks without scattered reads (test fakes): read whole into the large buffer.
    uint8_t* big = scratch.get() + kHeadroom - platform::kVnetHdrLen;
    const size_t room = platform::kVnetHdrLen + platform::kMaxSuperPacket;
    n = nowait ? dev.TryRead(big, room, err, q) : dev.Read(big, room, err, q);
    if (n >= 0) std::memcpy(at, big, std::min<size_t>(static_cast<size_t>(n), iov[0].iov_len));
  }
  if (n < 0) return n;
  if (static_cast<size_t>(n) < platform::kVnetHdrLen) return n;
  const platform::VnetHdr h = platform::ParseVnetHdr(at);
  uint8_t* ip = at + platform::kVnetHdrLen;
  const size_t len = static_cast<size_t>(n) - platform::kVnetHdrLen;
  if (h.gsoType != platform::kVnetGsoNone) {
    // Only TCP over IPv4 was offered to the kernel.
    if ((h.gsoType & ~platform::kVnetGsoEcn) != platform::kVnetGsoTcpV4 || h.gsoSize == 0) return n;
    std::memcpy(scratch.get() + kHeadroom, ip, std::min(len, kRecordRoom));
    pkt->AttachLarge(std::move(scratch), kLargeBufferSize);
    pkt->SetData(kHeadroom, len);
    pkt->gsoSize = h.gsoSize;
    pkt->Decode();
    if (!pkt->goPkt.HasTcp()) return n;
  } else {
    if (len > kTunReadSize) return n;
    if ((h.flags & platform::kVnetFlagNeedsCsum) && !platform::CompleteChecksum(ip, len, h)) return n;
    pkt->SetData(kHeadroom, len);
    pkt->Decode();
  }
  *out = std::move(pkt);
  return n;
}

// Reads queue q of the TUN device while the interface is up and hands each packet to
// "ethernetInput". Sleeps while it is down (or has no queue q); DeleteTunTap wakes a blocked
// read.
void ReadQueue(int q) {
  TunState& s = State();
  while (!ArcsStopping()) {
    std::shared_ptr<TunDevice> dev;
    {
      std::unique_lock<std::mutex> l(s.mu);
      if (!etunInited.load(std::memory_order_acquire) || !s.ceaTunIf || s.ceaTunIf->Queues() <= q) {
        s.cv.wait_for(l, std::chrono::seconds(1));
        continue;
      }
      dev = s.ceaTunIf;
    }
    // A device removed behind the agent's back (the interface deleted) fails every read at
    // once: the reader backs off, up to a second, until reads work again, the device is
    // replaced or the pipeline stops, and logs only a few of the failures.
    static LogLimiter readLimit;
    std::chrono::milliseconds backoff{0};
    std::unique_ptr<uint8_t[]> scratch;  // read buffer of a device with offloads
    while (etunInited.load(std::memory_order_acquire) && !ArcsStopping()) {
      cntrIncrement(arc::pktCountTunTap);
      PacketPtr pkt;
      std::string err;
      auto readOne = [&](PacketPtr* out, bool nowait) {
        return dev->Vnet() ? ReadOffloaded(*dev, q, scratch, out, &err, nowait) : ReadPlain(*dev, q, out, &err, nowait);
      };
      long n = readOne(&pkt, false);
      if (n == kTunWoken) break;
      if (n < 0) {
        if (uint64_t k = readLimit.Admit()) LOG_INFO("Error in packet read: ", err, Suppressed(k));
        backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(1)),
                                                      std::chrono::seconds(1));
        std::unique_lock<std::mutex> l(s.mu);
        if (s.cv.wait_for(l, backoff, [&] {
              return ArcsStopping() || !etunInited.load(std::memory_order_acquire) || s.ceaTunIf != dev;
            })) {
          break;
        }
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      if (!pkt) continue;
      // Packets already waiting in the device travel with this one as one hand-over, up to
      // a train's length or about 64 KB.
      corvanePacket* tail = pkt.get();
      size_t bytes = pkt->Len();
      for (size_t k = 1; k < kTrainMax && bytes < platform::kMaxSuperPacket; ++k) {
        PacketPtr more;
        long m = readOne(&more, true);
        if (m < 0) break;  // none waiting; a failure shows again at the next blocking read
        cntrIncrement(arc::pktCountTunTap);
        if (!more) continue;
        bytes += more->Len();
        tail->next = std::move(more);
        tail = tail->next.get();
      }
      transferToNode(kEthernetInput, std::move(pkt));
    }
  }
}

constexpr int kTunQueuesMax = 8;

std::atomic<int>& ReaderQueues() {
  static std::atomic<int> queues{[] {
    if (const char* v = std::getenv("CEA_TUN_QUEUES")) return std::clamp(std::atoi(v), 1, kTunQueuesMax);
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  }()};
  return queues;
}

}  // namespace

int TunReaderQueues() { return ReaderQueues().load(std::memory_order_relaxed); }

void SetTunReaderQueues(int queues) {
  ReaderQueues().store(std::clamp(queues, 1, kTunQueuesMax), std::memory_order_relaxed);
}

void ceaDeviceInput(StartBarrier& wg) { ReadQueue(0); }

void initDeviceArc(StartBarrier& wg) {
  std::puts("init tuntap");
  TunState& s = State();
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.osTuns.clear();
    s.ceaTunIf.reset();
  }
  etunInited.store(false, std::memory_order_release);
  registerNode(kDeviceInput);
  setupArc(kDeviceInput, ceaDeviceInput, wg);
  for (int q = 1; q < TunReaderQueues(); ++q) {
    // Woken, as the first queue's reader is, by the wake-up below.
    AddArcThread(std::thread([q] {
                   NameThisThread("deviceInput" + std::to_string(q));
                   ReadQueue(q);
                 }),
                 nullptr);
  }
  // Stopping the pipeline wakes the reader from its wait and from a blocked read.
  AddArcThread(std::thread(), [] {
    TunState& st = State();
    std::shared_ptr<TunDevice> dev;
    {
      std::lock_guard<std::mutex> l(st.mu);
      dev = st.ceaTunIf;
    }
    st.cv.notify_all();
    if (dev) dev->Wake();
  });
}

}  // namespace dplane
