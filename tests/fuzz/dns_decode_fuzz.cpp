// Captured frames through the decoder and the matching rule. Input: one byte that picks the
// link type (Ethernet, raw IP, Linux cooked, or a bare DNS message), then the frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dplane/dns_decode.h"
#include "dplane/dns_snoop.h"
#include "util/log.h"

namespace {

dplane::MalwareDetector& Detector() {
  static dplane::MalwareQueue q(16);
  static dplane::MalwareDetector d = [] {
    std::string err;
    std::shared_ptr<const dplane::BlackBook> book = dplane::BlackBook::Parse(
        "Domain,Malware,Date added,Source\nevil.example,T,2024-01-01,s\na,T,2024-01-01,s\n", false, &err);
    dplane::MalwareDetector::Options o;
    o.queue = &q;
    o.flushDnsCache = [] {};
    return dplane::MalwareDetector(book, o);
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kLinks[] = {dplane::kLinkEthernet, dplane::kLinkRaw, dplane::kLinkLinuxSll, -1};
  int link = kLinks[data[0] % 4];
  // An exact-size heap copy, so any read past the frame is caught.
  std::vector<uint8_t> buf(data + 1, data + size);
  static dplane::DecodedPacket pkt;
  if (link < 0) {
    std::string err;
    dplane::DecodeDns(buf.data(), buf.size(), pkt.dns, err);
  } else {
    dplane::DecodePacket(link, buf.data(), buf.size(), pkt);
    Detector().Handle(pkt);
  }
  // Every decoded name fits the wire limit; never more questions than the header says.
  if (pkt.dns.numQuestions > pkt.dns.qdcount || pkt.dns.numQuestions > pkt.dns.questions.size()) std::abort();
  for (size_t i = 0; i < pkt.dns.numQuestions; ++i)
    if (pkt.dns.questions[i].name.size() > dplane::kDnsMaxNameLen) std::abort();
  return 0;
}
