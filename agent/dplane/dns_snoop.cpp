/*
 * Detects DNS lookups of listed domains in two parts. MalwareDetector decodes each frame into its
 * reused DecodedPacket, looks up every question of a reply in the shared list and, on a hit,
 * queues an event, counts it and asks for a resolver cache flush, which RequestFlush and Tick keep
 * to at most one per kDnsFlushInterval. DnsSnoop owns one detector and a thread whose Run loop
 * keeps a capture handle open on the interface opts_.ifName reports, polls it together with an
 * eventfd that Stop writes, and feeds each batch to the detector. ifName_ is guarded by ifMu_ for
 * Interface(), and the counters are atomics that other threads read.
 */
#include "dplane/dns_snoop.h"

#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>

#include "dplane/counters.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/oshooks.h"
#include "util/utils.h"

namespace dplane {

// ---------------------------------------------------------------------------------------
// Matching

MalwareDetector::MalwareDetector(std::shared_ptr<const BlackBook> book, Options opts)
    : book_(std::move(book)), opts_(std::move(opts)) {
  // Empty options fall back to the OS cache flush and the global MalwareQ.
  if (!opts_.flushDnsCache) opts_.flushDnsCache = [] { util::CleanupDNSCache(); };
  if (!opts_.queue) opts_.queue = &MalwareQ;
}

// The packet limiter is consulted only with debug logging on, so otherwise no packet uses up its
// allowance; non-zero admits this packet's lines, and a value above 1 is one more than the packets
// left out before it.
uint64_t MalwareDetector::admitDebug() { return util::log::Enabled(util::LogLevel::Debug) ? packetLog_.Admit() : 0; }

size_t MalwareDetector::HandleFrame(int linkType, const uint8_t* data, size_t len) {
  const uint64_t dbg = admitDebug();
  if (dbg > 1) LOG_DEBUG("Debug lines of ", dbg - 1, " captured packets left out");
  if (dbg) LOG_DEBUG("NO error reading packet data");
  DecodePacket(linkType, data, len, pkt_);
  // The left-out count was already logged, so handle gets 1 instead of dbg and does not log it
  // twice; the decoder's result is not needed because handle reads pkt_.error.
  return handle(pkt_, dbg ? 1 : 0);
}

size_t MalwareDetector::handle(const DecodedPacket& pkt, uint64_t dbg) {
  if (dbg > 1) LOG_DEBUG("Debug lines of ", dbg - 1, " captured packets left out");
  size_t queued = 0;
  const bool decodedOk = pkt.error.empty();
  const DnsMessage& dns = pkt.dns;
  // Plain queries are passed over: only replies with answers or an error code are looked at.
  if (pkt.hasDns && (dns.ancount > 0 || dns.rcode != 0)) {
    if (dbg) {
      LOG_DEBUG("————————");
      LOG_DEBUG("    DNS Record Detected");
    }
    for (size_t i = 0; i < dns.numQuestions; ++i) {
      const std::string& name = dns.questions[i].name;
      if (dbg) {
        LOG_DEBUG("    DNS OpCode: ", static_cast<int>(dns.opcode));
        LOG_DEBUG("    DNS ResponseCode: ", DnsRcodeName(dns.rcode));
        LOG_DEBUG("    DNS # Answers: ", dns.ancount);
        LOG_DEBUG("    DNS Question: ", name);
        LOG_DEBUG("    DNS Endpoints: ", pkt.srcIP, pkt.dstIP);
        LOG_DEBUG("Lookup done for ", name);
      }
      // An empty name is the root; it is skipped, as is every name when there is no list.
      if (name.empty() || !book_) continue;
      const malwareEntryDetails* d = book_->Lookup(name);
      if (!d) continue;
      hits_.fetch_add(1, std::memory_order_relaxed);
      if (uint64_t n = hitLog_.Admit()) {
        if (n > 1) LOG_INFO("Lines of ", n - 1, " malware hits left out");
        LOG_INFO("Got lookup hit for MALWARE site ", name);
        LOG_INFO("Date Added ", d->dateAdded);
        LOG_INFO("Source ", d->malwareDeclarationSource);
        LOG_INFO("Type ", d->malwareType);
      }
      // Only a packet whose layers all decoded queues an event; a hit in a faulty packet is still
      // counted, logged and asks for a flush.
      if (decodedOk) {
        auto ev = std::make_shared<MalwarePublish>();
        ev->DnsQuery = name;
        ev->MalwareType = d->malwareType;
        ev->DateAdded = d->dateAdded;
        ev->MalwareDeclarationSource = d->malwareDeclarationSource;
        ev->DetectedTime = MalwareNowMillis();
        ev->IsItAVirus = false;
        if (dbg) LOG_DEBUG("Malware event pushed to queue  ", MalwareEventText(*ev));
        opts_.queue->PutBack(std::move(ev));
        cntrIncrement(arc::pktCountMalwareDetected);
        ++queued;
      }
      // Every hit asks; RequestFlush performs at most one per interval and holds back the rest.
      RequestFlush();
    }
    if (dns.ancount > 0 && dbg)
      for (const std::string& a : dns.answerAddrs) LOG_DEBUG("    DNS Answer: ", a);
  }
  // Decode errors are counted for every packet, DNS or not, while their log lines are
  // rate-limited.
  if (!decodedOk) {
    decodeErrors_.fetch_add(1, std::memory_order_relaxed);
    if (uint64_t n = errorLog_.Admit()) LOG_ERROR("  Error encountered:", pkt.error, Suppressed(n));
  }
  return queued;
}

void MalwareDetector::RequestFlush() {
  auto now = util::Now();
  // A clock that went back counts as time passed.
  if (lastFlush_.time_since_epoch().count() == 0 || now - lastFlush_ >= kDnsFlushInterval || now < lastFlush_) {
    lastFlush_ = now;
    flushPending_ = false;
    flushes_.fetch_add(1, std::memory_order_relaxed);
    opts_.flushDnsCache();
  } else {
    flushPending_ = true;
  }
}

void MalwareDetector::Tick() {
  // Run calls this on each pass of its loop, at least about once a second, which bounds how late a
  // held-back flush runs.
  if (flushPending_) {
    auto now = util::Now();
    if (now - lastFlush_ >= kDnsFlushInterval || now < lastFlush_) RequestFlush();
  }
}

// ---------------------------------------------------------------------------------------
// Capture

DnsSnoop::DnsSnoop(std::unique_ptr<MalwareDetector> det, Options opts) : det_(std::move(det)), opts_(std::move(opts)) {
  if (!opts_.ifName) opts_.ifName = [] { return util::GetDefaultNetIfName(); };
}

DnsSnoop::~DnsSnoop() { Stop(); }

void DnsSnoop::Start() {
  // A running thread makes Start do nothing; each new thread gets a cleared stop flag and a fresh
  // eventfd.
  if (thread_.joinable()) return;
  stop_.store(false);
  // Stop writes this eventfd to wake the thread from poll at once instead of after its time-out.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] {
    try {
      // An exception out of Run is logged and the thread ends; Close still runs on this thread so
      // the handle is released.
      Run();
    } catch (const std::exception& e) {
      LOG_ERRORF("dnsSnoop() - Recovered from Panic %v", e.what());
      LOG_INFO("Execution resumed.");
    }
    Close();
  });
}

void DnsSnoop::Stop() {
  // A thread that already ended after an exception is still joinable and is joined here.
  if (!thread_.joinable()) return;
  stop_.store(true);
  uint64_t one = 1;
  // The flag is set before the write so the woken thread sees it; the eventfd is never read, so
  // every later poll on it returns at once.
  [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

std::string DnsSnoop::Interface() const {
  std::lock_guard lk(ifMu_);
  return ifName_;
}

bool DnsSnoop::WaitStop(std::chrono::milliseconds d) {
  // Sleeps up to d, returning early once Stop has written the eventfd.
  pollfd p{stopFd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(d.count()));
  return stop_.load();
}

bool DnsSnoop::Open(const std::string& name) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* h = pcap_create(name.c_str(), errbuf);
  std::string err;
  if (!h) {
    err = errbuf;
  } else {
    // kDnsSnapLen caps the bytes kept per packet, which is the caplen the decoder later gets.
    pcap_set_snaplen(h, kDnsSnapLen);
    pcap_set_promisc(h, 0);
    // Without immediate mode the kernel may hold packets in a block indefinitely.
    pcap_set_immediate_mode(h, 1);
    pcap_set_timeout(h, 1000);
    int rc = pcap_activate(h);
    if (rc < 0) {
      // Some activation failures leave no error text, so the status code's name is used instead.
      err = pcap_geterr(h)[0] ? pcap_geterr(h) : pcap_statustostr(rc);
    } else if (pcap_setnonblock(h, 1, errbuf) < 0) {
      err = errbuf;
    } else {
      bpf_program prog{};
      // Only UDP on port 53 passes this filter, so the decoder's TCP path is not fed from this
      // capture.
      if (pcap_compile(h, &prog, kDnsFilter, 1, PCAP_NETMASK_UNKNOWN) < 0 || pcap_setfilter(h, &prog) < 0)
        err = std::string("filter \"") + kDnsFilter + "\": " + pcap_geterr(h);
      pcap_freecode(&prog);
    }
    // Run polls this descriptor, so a handle without one is refused.
    if (err.empty() && pcap_get_selectable_fd(h) < 0) err = "no selectable descriptor";
  }
  if (!err.empty()) {
    if (h) pcap_close(h);
    openFailures_.fetch_add(1);
    // The first failure on an interface is reported; the retries after it are only counted.
    if (failedName_ != name) {
      LOG_ERROR("Error opening DNS capture on ", name, ": ", err);
      util::InsertMessage("Malware DNS detection is off: cannot capture on " + name);
      failedName_ = name;
    }
    return false;
  }
  // Success clears failedName_, so a later failure on the same interface is reported again.
  failedName_.clear();
  handle_ = h;
  linkType_ = pcap_datalink(h);
  LOG_INFO("No error in PCAP open live, handle = ",
           util::Sprintf("{device: %s, link type: %s, snap length: %d, filter: %q}", name,
                         pcap_datalink_val_to_name(linkType_) ? pcap_datalink_val_to_name(linkType_) : "?",
                         pcap_snapshot(h), kDnsFilter));
  // ifName_ is written under ifMu_ because Interface() reads it from other threads.
  std::lock_guard lk(ifMu_);
  ifName_ = name;
  return true;
}

void DnsSnoop::Close() {
  if (handle_) pcap_close(handle_);
  handle_ = nullptr;
  std::lock_guard lk(ifMu_);
  ifName_.clear();
}

void DnsSnoop::Run() {
  using namespace std::chrono;
  std::string current;    // interface wanted (the default one when last checked)
  bool noIfLogged = false;
  auto backoff = opts_.backoffMin;
  // Backdated by one period so the first pass checks the interface at once.
  auto lastCheck = steady_clock::now() - opts_.ifCheckEvery;
  // A lambda without captures converts to the callback pointer; the DnsSnoop comes back through
  // the user argument.
  auto handler = [](u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
    auto* self = reinterpret_cast<DnsSnoop*>(user);
    // caplen is the number of bytes captured, which is what the decoder may read.
    self->det_->HandleFrame(self->linkType_, bytes, hdr->caplen);
  };
  while (!stop_.load()) {
    auto now = steady_clock::now();
    if (now - lastCheck >= opts_.ifCheckEvery) {
      lastCheck = now;
      std::string name = opts_.ifName();
      // With no default interface, clearing current makes the same name coming back count as a
      // change and be reopened.
      if (name.empty()) {
        if (!noIfLogged) LOG_ERROR("Error in retrieving device name for pcap capture");
        noIfLogged = true;
        if (handle_) Close();
        current.clear();
      } else {
        noIfLogged = false;
        if (name != current) {
          if (!current.empty()) LOG_INFOF("Default interface changed from %s to %s, DNS capture follows", current, name);
          Close();
          current = name;
        }
        // An interface that failed to open is retried every check period, with only its first
        // failure logged by Open.
        if (!handle_) Open(current);
      }
    }
    if (!handle_) {
      det_->Tick();
      // Without a handle the detector still ticks so a held-back flush runs, waking at least once
      // a second.
      if (WaitStop(std::min(duration_cast<milliseconds>(opts_.ifCheckEvery), milliseconds(1000)))) break;
      continue;
    }
    pollfd fds[2] = {{pcap_get_selectable_fd(handle_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    ::poll(fds, 2, 250);
    if (stop_.load()) break;
    if (fds[0].revents) {
      // At most 256 packets per batch, so Tick and the interface check still run under a steady
      // flow.
      int n = pcap_dispatch(handle_, 256, handler, reinterpret_cast<u_char*>(this));
      std::string readErr;
      if (n < 0) {
        readErr = pcap_geterr(handle_);
      } else if (pcap_get_required_select_timeout(handle_)) {
        // The socket reported that its interface went down. Without blocking reads the
        // capture library only notes it (by asking for a select time-out) and never fails
        // a read, while the socket stays unhooked from the interface: treat it as a read error.
        readErr = "the interface went down";
      }
      if (!readErr.empty()) {
        // The interface went away or down: back off, then reopen whatever is default then.
        if (readErrors_.load() < 10) LOG_ERROR("Error reading packet data: ", readErr);
        Close();
        readErrors_.fetch_add(1);  // counted once closed, so Interface() is never stale after it
        // With the defaults the waits grow 200, 400, 800, 1600, 3200 and then stay at 5000 ms;
        // backdating lastCheck makes the next pass reopen whatever interface is default then.
        if (WaitStop(backoff)) break;
        backoff = std::min(backoff * 2, opts_.backoffMax);
        lastCheck = steady_clock::now() - opts_.ifCheckEvery;
        continue;
      }
      // Only a batch that delivered packets resets the back-off.
      if (n > 0) backoff = opts_.backoffMin;
    }
    det_->Tick();
  }
}

// ---------------------------------------------------------------------------------------
// Start-up

namespace {
std::once_flag g_initOnce;
std::unique_ptr<DnsSnoop> g_snoop;  // lives until the process ends
}  // namespace

// Assigning g_snoop replaces any earlier instance, whose destructor stops and joins its thread.
void dnsSnoop() {
  util::P("GOT DNS IP as ", util::GetDnsServer());
  g_snoop = std::make_unique<DnsSnoop>(std::make_unique<MalwareDetector>(DnsTrie(), MalwareDetector::Options{}),
                                       DnsSnoop::Options{});
  g_snoop->Start();
}

void InitMalwareDplane() {
  // call_once runs readBlackBook and then dnsSnoop a single time, even when several threads call
  // this.
  std::call_once(g_initOnce, [] {
    readBlackBook();
    dnsSnoop();
  });
}

}  // namespace dplane
