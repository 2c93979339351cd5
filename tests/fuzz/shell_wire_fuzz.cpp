// The shell's wire decoder on a stream of messages. Input: one byte picking the local record
// (the request header or one of the commands' requests and replies), then the stream. Every
// value decoded must encode again and decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dplaneshell/records.h"
#include "dplaneshell/wire.h"
#include "util/log.h"

namespace {

std::vector<const dplaneshell::Type*> Targets() {
  std::vector<const dplaneshell::Type*> t = {&dplaneshell::kRequestType, &dplaneshell::kResponseType};
  for (const auto& c : dplaneshell::Commands()) {
    t.push_back(c.request);
    t.push_back(c.reply);
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const dplaneshell::Type*> targets = Targets();
  if (size < 1) return 0;
  const dplaneshell::Type& want = *targets[data[0] % targets.size()];
  std::vector<dplaneshell::Value> values;
  std::string err;
  int n = dplaneshell::DecodeStream(data + 1, size - 1, want, &values, &err);
  if (n < 0) return 0;
  for (const auto& v : values) {
    dplaneshell::TypeNumbers nums;
    dplaneshell::Encoder enc(&nums);
    std::string out, e;
    if (!enc.Encode(v, out, &e)) std::abort();
    std::vector<dplaneshell::Value> again;
    if (dplaneshell::DecodeStream(reinterpret_cast<const uint8_t*>(out.data()), out.size(), want, &again, &e) != 1)
      std::abort();
    if (dplaneshell::TextForm(again[0]) != dplaneshell::TextForm(v)) std::abort();
  }
  return 0;
}
