// Malware DNS detection: the capture thread on the default interface (one per agent) and
// the matching of every name a DNS reply answers against the embedded domain list.
//
//   capture thread: poll(capture fd, stop fd) -> read a batch -> MalwareDetector::HandleFrame
//     -> decode -> for each question of a reply: list lookup -> event on MalwareQ,
//        count, DNS cache flush (at most one per second)
//   every few seconds: follow the default interface, run a held-back flush
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dplane/blackbook.h"
#include "dplane/dns_decode.h"
#include "dplane/log_limit.h"
#include "dplane/malware.h"

struct pcap;  // the capture library's handle

namespace dplane {

inline constexpr int kDnsSnapLen = 1600;
inline constexpr const char* kDnsFilter = "udp and port 53";
// Forged replies can come at line rate: the flush of the resolver cache starts a process.
inline constexpr std::chrono::seconds kDnsFlushInterval{1};
// Log entries of one kind per second (decode errors, hits, the debug lines of a packet);
// the rest are only counted.
inline constexpr int kDnsLogLinesPerSecond = 5;

// The matching rule and what a hit does. One per capture thread; not shared.
class MalwareDetector {
 public:
  struct Options {
    std::function<void()> flushDnsCache;  // the OS hook util::CleanupDNSCache by default
    MalwareQueue* queue = nullptr;        // MalwareQ by default
  };
  MalwareDetector(std::shared_ptr<const BlackBook> book, Options opts);

  // Decodes one captured frame and handles it; returns the events queued.
  size_t HandleFrame(int linkType, const uint8_t* data, size_t len);
  // Handles an already decoded packet.
  size_t Handle(const DecodedPacket& pkt) { return handle(pkt, admitDebug()); }
  // Runs a cache flush that the rate limit held back, once its time has come.
  void Tick();

  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Flushes() const { return flushes_.load(std::memory_order_relaxed); }
  uint64_t DecodeErrors() const { return decodeErrors_.load(std::memory_order_relaxed); }

 private:
  // dbg: what the packet limiter said of this packet's debug lines (0: leave them out).
  size_t handle(const DecodedPacket& pkt, uint64_t dbg);
  uint64_t admitDebug();
  void RequestFlush();

  std::shared_ptr<const BlackBook> book_;
  Options opts_;
  DecodedPacket pkt_;
  std::chrono::system_clock::time_point lastFlush_{};
  bool flushPending_ = false;
  LogLimiter hitLog_{kDnsLogLinesPerSecond, std::chrono::seconds(1)};
  LogLimiter errorLog_{kDnsLogLinesPerSecond, std::chrono::seconds(1)};
  // The debug lines of one packet go out together or not at all.
  LogLimiter packetLog_{kDnsLogLinesPerSecond, std::chrono::seconds(1)};
  std::atomic<uint64_t> hits_{0}, flushes_{0}, decodeErrors_{0};
};

// The capture thread. Opens the default interface in immediate mode with the DNS filter,
// reads without blocking for ever (so it can stop and follow interface changes), backs off
// after a read error and reopens. An interface that cannot be opened leaves detection off
// (error log, one user message) until the default interface changes or can be opened.
class DnsSnoop {
 public:
  struct Options {
    std::function<std::string()> ifName;  // the OS hook util::GetDefaultNetIfName by default
    std::chrono::milliseconds ifCheckEvery{15000};
    std::chrono::milliseconds backoffMin{200};
    std::chrono::milliseconds backoffMax{5000};
  };
  DnsSnoop(std::unique_ptr<MalwareDetector> det, Options opts);
  ~DnsSnoop();  // stops and joins
  DnsSnoop(const DnsSnoop&) = delete;
  DnsSnoop& operator=(const DnsSnoop&) = delete;

  void Start();
  void Stop();

  // The interface being captured ("" while none is open).
  std::string Interface() const;
  uint64_t ReadErrors() const { return readErrors_.load(std::memory_order_relaxed); }
  uint64_t OpenFailures() const { return openFailures_.load(std::memory_order_relaxed); }
  MalwareDetector& Detector() { return *det_; }

 private:
  void Run();
  bool Open(const std::string& name);
  void Close();
  bool WaitStop(std::chrono::milliseconds d);  // true when asked to stop

  std::unique_ptr<MalwareDetector> det_;
  Options opts_;
  std::thread thread_;
  int stopFd_ = -1;
  std::atomic<bool> stop_{false};
  ::pcap* handle_ = nullptr;  // owned by the thread
  int linkType_ = 0;
  std::string failedName_;  // last interface that could not be opened (thread only)
  mutable std::mutex ifMu_;
  std::string ifName_;
  std::atomic<uint64_t> readErrors_{0}, openFailures_{0};
};

// Loads the list and starts the capture thread on the default interface (once).
void InitMalwareDplane();
// The capture thread's body as started by InitMalwareDplane (runs until the process ends).
void dnsSnoop();

}  // namespace dplane
