// Cloud request and reply bodies on their way into log lines: the masking of tokens and keys.
// A masked body never grows by more than the mask itself per masked value, and masking what is
// already masked changes nothing. With a session token registered, neither a body nor any text
// cut for a line shows it, whole or, at the cut, in part.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/cloud.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/secrets.h"

namespace {

const std::string kToken = "Tok/9+x<Y>";

bool ShowsToken(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.find("tok/9+x<y>") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static util::SecretRegistration token(kToken);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = util::MaskSecretsInBody(in);
  if (once.size() > in.size() + 6 * (in.size() / 8 + 1)) std::abort();
  if (util::MaskSecretsInBody(once) != once) std::abort();

  // A head cut for a line is the start of the whole text masked: a token across the cut is
  // masked or left out, never shown in part.
  const std::string whole = util::MaskRegisteredSecrets(in);
  if (ShowsToken(whole)) std::abort();
  const size_t max = size % 64;
  bool cut = false;
  const std::string head = util::SecretSafeHead(in, max, &cut);
  if (head.size() > max || whole.compare(0, head.size(), head) != 0) std::abort();
  if (!cut && head != whole) std::abort();
  // Texts that fit are masked where they are written; cut ones are masked before the cut.
  if (ShowsToken(util::BodyForLog(in))) std::abort();
  if (size > max && ShowsToken(util::log::CutForLog(in, max))) std::abort();
  if (size > max + 3 && ShowsToken(util::OneLine(std::string(in), max + 3))) std::abort();
  return 0;
}
