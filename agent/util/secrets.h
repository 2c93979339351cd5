// The agent's own current secrets (the session token and id, the tunnel keys it holds), masked
// in every line it writes: the log file, standard output and the message list. Masking by JSON
// key (MaskSecretsInBody) only sees bodies shaped as expected; a failing cloud can echo the token
// in an HTML page, a status text or a sequence number, so the logger also masks whatever it
// knows to be a current secret, wherever it appears.
//
// Whoever stores a secret holds a SecretRegistration for as long as it keeps the value:
//   util::SecretRegistration reg_;
//   reg_.Set(token);   // masked from now on, in any letter case
//   reg_.Reset();      // or the destructor: no longer masked
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// What a log line shows in place of a secret.
inline constexpr std::string_view kMaskedSecret = "****";
// Shorter values are not registered: they would mask ordinary words of every line.
inline constexpr size_t kMinSecretLen = 8;
// Longer values are not registered (a token or key is tens of bytes).
inline constexpr size_t kMaxSecretLen = 512;
// Registrations held at once: the session's two values and two per tunnel key held, with room
// for a rotation's old keys still in use. Beyond it a value is not masked (and that is logged).
inline constexpr size_t kMaxSecrets = 2048;
// The longest text a registered secret is matched in: its JSON-escaped form, six bytes a byte.
inline constexpr size_t kMaxSecretTextLen = 6 * kMaxSecretLen;

// One registered secret, matched as it is, JSON-escaped and URL-encoded, each in any letter case
// (a hex key may come back in capitals). Moves, never copies; unregisters when destroyed.
// Not itself safe for use by several threads: its owner guards it like the value it mirrors.
class SecretRegistration {
 public:
  SecretRegistration() = default;
  explicit SecretRegistration(std::string_view secret) { Set(secret); }
  ~SecretRegistration() { Reset(); }
  SecretRegistration(SecretRegistration&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SecretRegistration& operator=(SecretRegistration&& o) noexcept;
  SecretRegistration(const SecretRegistration&) = delete;
  SecretRegistration& operator=(const SecretRegistration&) = delete;

  // Replaces the registered value by secret; a no-op when it is already that value. An empty,
  // too short or too long value, or a full registry, leaves nothing registered.
  void Set(std::string_view secret);
  void Reset();
  bool Active() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// Registrations held now.
size_t RegisteredSecretCount();

// text with every registered secret replaced by kMaskedSecret. False, out untouched, when there
// was none: a single load when nothing is registered, one pass over text otherwise.
bool MaskRegisteredSecrets(std::string_view text, std::string& out);
std::string MaskRegisteredSecrets(std::string_view text);

// For a text cut at its end: drops the longest tail of s that is the start of a registered
// secret, so a cut never shows a secret in part.
void TrimPartialSecret(std::string& s);

// The first at most max bytes (whole characters) of text for a log line, with registered secrets
// masked and none shown in part. *cut tells whether anything but secrets was left out. Reads at
// most max + kMaxSecretTextLen bytes of text.
std::string SecretSafeHead(std::string_view text, size_t max, bool* cut);

}  // namespace util
