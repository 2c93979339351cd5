#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dplane/counters.h"
#include "dplane/dns_decode.h"
#include "dplane/dns_snoop.h"
#include "dplane/dns_testutil.h"
#include "util/log.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using namespace dnstest;
using namespace std::chrono_literals;

// Layer faults and the odd-but-valid forms, each checked for what survives the decode.
TEST(DnsDecode, LayersAndFaults) {
  Bytes ok = Frame(Reply("evil.example"));
  Bytes loop = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  Bytes pingPong = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 0x0E, 0xC0, 0x0C, 0, 1, 0, 1};
  Bytes longChain;  // 40 labels of 9 bytes: past 255 bytes
  {
    Dns d;
    d.questions = {std::vector<std::string>(40, "abcdefgh")};
    longChain = BuildDns(d);
  }
  Bytes vlan = ok;
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  Bytes sll(16, 0);
  sll[14] = 0x08;
  {
    Bytes ip(ok.begin() + 14, ok.end());
    sll.insert(sll.end(), ip.begin(), ip.end());
  }
  Bytes laterFragment = ok;
  laterFragment[14 + 6] = 0x00;
  laterFragment[14 + 7] = 0x10;
  Bytes notDns = ok;
  notDns[34] = 0x13;  // source port 5000 (neither side is 53)
  Bytes padded = ok;
  padded.insert(padded.end(), 20, 0);  // Ethernet padding beyond the IP total length
  Bytes tcpCut = Frame(Reply("evil.example"), Carrier{.tcp = true});
  tcpCut.resize(tcpCut.size() - 3);  // the rest of the message comes in the next segment

  struct Case {
    const char* what;
    int link;
    Bytes frame;
    bool ok;
    bool hasDns;
    const char* question;  // first question, when any was decoded
    const char* error;
  } cases[] = {
      {"plain reply", kLinkEthernet, ok, true, true, "evil.example", ""},
      {"IPv6", kLinkEthernet, Frame(Reply("evil.example"), true), true, true, "evil.example", ""},
      {"VLAN tag", kLinkEthernet, vlan, true, true, "evil.example", ""},
      {"Linux cooked", kLinkLinuxSll, sll, true, true, "evil.example", ""},
      {"raw IP", kLinkRaw, Bytes(ok.begin() + 14, ok.end()), true, true, "evil.example", ""},
      {"padding ignored", kLinkEthernet, padded, true, true, "evil.example", ""},
      {"not port 53", kLinkEthernet, notDns, true, false, nullptr, ""},
      {"later fragment", kLinkEthernet, laterFragment, true, false, nullptr, ""},
      {"don't-fragment flag", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.fragment = 0x4000}), true, true,
       "evil.example", ""},
      {"first fragment", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.fragment = 0x2000}), true, true,
       "evil.example", ""},
      {"IPv6 first fragment", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.ipv6 = true, .fragment = 0x0001}),
       true, true, "evil.example", ""},
      {"IPv6 later fragment", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.ipv6 = true, .fragment = 185 << 3}),
       true, false, nullptr, ""},
      {"DNS over TCP", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.tcp = true}), true, true, "evil.example",
       ""},
      {"DNS over TCP over IPv6", kLinkEthernet, Frame(Reply("evil.example"), Carrier{.ipv6 = true, .tcp = true}), true,
       true, "evil.example", ""},
      {"TCP segment without a whole message", kLinkEthernet, tcpCut, true, false, nullptr, ""},
      {"answer cut", kLinkEthernet, Bytes(ok.begin(), ok.end() - 3), false, true, "evil.example",
       "dns record data truncated"},
      {"question cut", kLinkEthernet, Bytes(ok.begin(), ok.begin() + 14 + 28 + 12 + 6), false, true, nullptr,
       "dns label runs past the end of the message"},
      {"DNS header cut", kLinkEthernet, Bytes(ok.begin(), ok.begin() + 14 + 28 + 5), false, true, nullptr,
       "DNS header truncated"},
      {"UDP cut", kLinkEthernet, Bytes(ok.begin(), ok.begin() + 14 + 24), false, false, nullptr,
       "UDP header truncated"},
      {"IPv4 cut", kLinkEthernet, Bytes(ok.begin(), ok.begin() + 20), false, false, nullptr,
       "IPv4 header truncated"},
      {"pointer to itself", kLinkEthernet, Frame(loop), false, true, nullptr,
       "dns name has too many compression pointers"},
      {"two pointers in a loop", kLinkEthernet, Frame(pingPong), false, true, nullptr,
       "dns name has too many compression pointers"},
      {"name too long", kLinkEthernet, Frame(longChain), false, true, nullptr, "dns name longer than 255 bytes"},
      {"unknown link", 999, ok, false, false, nullptr, "link type not supported"},
  };
  DecodedPacket pkt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodePacket(c.link, c.frame.data(), c.frame.size(), pkt), c.ok);
    EXPECT_EQ(pkt.hasDns, c.hasDns);
    EXPECT_EQ(pkt.error, c.error);
    if (c.question) {
      ASSERT_EQ(pkt.dns.numQuestions, 1u);
      EXPECT_EQ(pkt.dns.questions[0].name, c.question);
    } else {
      EXPECT_EQ(pkt.dns.numQuestions, 0u);
    }
  }
  // Fields and answers of a good reply.
  ASSERT_TRUE(DecodePacket(kLinkEthernet, ok.data(), ok.size(), pkt));
  EXPECT_EQ(pkt.srcIP, "198.51.100.53");
  EXPECT_EQ(pkt.dstIP, "198.51.100.2");
  EXPECT_TRUE(pkt.dns.qr);
  EXPECT_EQ(pkt.dns.ancount, 1);
  EXPECT_EQ(pkt.dns.answerAddrs, std::vector<std::string>{"192.0.2.1"});
  Bytes six = Frame(Reply("evil.example"), true);
  ASSERT_TRUE(DecodePacket(kLinkEthernet, six.data(), six.size(), pkt));
  EXPECT_EQ(pkt.srcIP, "fd00::53");
  // A reply cut inside its DNS header right after a whole one: nothing of the first stays,
  // so the cut one is not taken for a reply with answers.
  Bytes cutHeader(ok.begin(), ok.begin() + 14 + 28 + 5);
  ASSERT_TRUE(DecodePacket(kLinkEthernet, ok.data(), ok.size(), pkt));
  EXPECT_FALSE(DecodePacket(kLinkEthernet, cutHeader.data(), cutHeader.size(), pkt));
  EXPECT_EQ(pkt.dns.ancount, 0);
  EXPECT_FALSE(pkt.dns.qr);
}

class Detector : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    book_ = BlackBook::Parse(
        "Domain,Malware,Date added,Source\n"
        "evil.example,Trojan.A,2024-01-02,feed-one\n"
        "bad.test,Worm.B,2022-12-31,feed-two\n",
        false, &err);
    ASSERT_TRUE(book_) << err;
    MalwareDetector::Options o;
    o.flushDnsCache = [this] { ++flushes_; };
    o.queue = &q_;
    det_ = std::make_unique<MalwareDetector>(book_, o);
  }
  std::vector<MalwareEventRef> Drain() {
    std::vector<MalwareEventRef> out;
    while (auto ev = q_.TakeFront()) out.push_back(*ev);
    return out;
  }
  size_t Feed(const Bytes& frame) { return det_->HandleFrame(kLinkEthernet, frame.data(), frame.size()); }

  util::testing::FakeClock clock_{std::chrono::system_clock::time_point(1700000000123ms)};
  std::shared_ptr<const BlackBook> book_;
  MalwareQueue q_;
  std::atomic<int> flushes_{0};
  std::unique_ptr<MalwareDetector> det_;
};

// A hit becomes one DNS event with the list's fields and a whole-second time; the counter
// moves with it.
TEST_F(Detector, HitQueuesEventWithListFields) {
  uint64_t before = cntrValue(arc::pktCountMalwareDetected);
  EXPECT_EQ(Feed(Frame(Reply("evil.example"))), 1u);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  const MalwarePublish& ev = *evs[0];
  EXPECT_EQ(ev.DnsQuery, "evil.example");
  EXPECT_EQ(ev.MalwareType, "Trojan.A");
  EXPECT_EQ(ev.DateAdded, "2024-01-02");
  EXPECT_EQ(ev.MalwareDeclarationSource, "feed-one");
  EXPECT_EQ(ev.DetectedTime, 1700000000000u);
  EXPECT_FALSE(ev.IsItAVirus);
  EXPECT_EQ(ev.VirusName, "");
  EXPECT_EQ(ev.InfectedFileName, "");
  EXPECT_EQ(cntrValue(arc::pktCountMalwareDetected), before + 1);
  EXPECT_EQ(flushes_, 1);
}

// A listed name asked in mixed case (resolvers randomise the case of the names they send)
// is a hit; the event carries the name as it was asked.
TEST_F(Detector, MixedCaseNameIsAHitReportedAsAsked) {
  EXPECT_EQ(Feed(Frame(Reply("EvIl.ExAmPlE"))), 1u);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->DnsQuery, "EvIl.ExAmPlE");
  EXPECT_EQ(evs[0]->MalwareType, "Trojan.A");
}

// A hit in a packet that failed to decode further on queues nothing but still flushes;
// the flush runs at most once a second, a held-back one when its second has come.
TEST_F(Detector, DecodeFaultQueuesNothingAndFlushIsRateLimited) {
  Bytes cut = Frame(Reply("evil.example"));
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Feed(cut), 0u);
  EXPECT_EQ(det_->DecodeErrors(), 1u);
  EXPECT_EQ(det_->Hits(), 1u);
  EXPECT_EQ(flushes_, 1);
  for (int i = 0; i < 100; ++i) Feed(Frame(Reply("bad.test")));
  EXPECT_EQ(Drain().size(), 100u);
  EXPECT_EQ(flushes_, 1);
  det_->Tick();
  EXPECT_EQ(flushes_, 1);
  clock_.Advance(1s);
  det_->Tick();
  EXPECT_EQ(flushes_, 2);
  det_->Tick();  // nothing held back any more
  clock_.Advance(5s);
  det_->Tick();
  EXPECT_EQ(flushes_, 2);
}

// At debug level a captured packet has a dozen lines to write: the lines of a few packets a
// second reach the log, the rest are only counted; matching, events and counters still see
// every packet.
TEST_F(Detector, DebugLinesOfPacketsAreLimited) {
  const util::LogLevel level = util::log::GetLevel();
  std::vector<std::string> lines;
  util::log::SetLevel(util::LogLevel::Debug);
  util::log::InstallSink([&](std::string_view l) { lines.emplace_back(l); });
  auto count = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  constexpr int kPackets = 2000;
  const Bytes listed = Frame(Reply("evil.example")), other = Frame(Reply("good.example"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) Feed(i % 2 ? listed : other);
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;
  EXPECT_GE(count("DNS Record Detected"), 1);
  EXPECT_LE(count("DNS Record Detected"), kDnsLogLinesPerSecond * windows);
  EXPECT_LE(count("NO error reading packet data"), kDnsLogLinesPerSecond * windows);
  EXPECT_LE(count("Malware event pushed to queue"), kDnsLogLinesPerSecond * windows);
  EXPECT_LE(count("Got lookup hit for MALWARE site"), kDnsLogLinesPerSecond * windows);
  EXPECT_EQ(Drain().size(), size_t{kPackets / 2});
  EXPECT_EQ(det_->Hits(), uint64_t{kPackets / 2});

  // The first packet of a later second says how many packets' lines were left out. Those of
  // the last packets are (a busy machine may have begun a second near the end of the run
  // above, letting them through): fed until one packet's lines and hit are both left out.
  for (int i = 0; i < 100; ++i) {
    lines.clear();
    Feed(listed);
    if (count("DNS Record Detected") == 0 && count("Got lookup hit for MALWARE site") == 0) break;
  }
  ASSERT_EQ(count("DNS Record Detected") + count("Got lookup hit for MALWARE site"), 0);
  std::this_thread::sleep_for(1100ms);
  lines.clear();
  Feed(listed);
  EXPECT_EQ(count("captured packets left out"), 1);
  EXPECT_EQ(count("malware hits left out"), 1);
  EXPECT_EQ(count("DNS Record Detected"), 1);
  util::log::InstallSink(nullptr);
  util::log::SetLevel(level);
}

}  // namespace
}  // namespace dplane
