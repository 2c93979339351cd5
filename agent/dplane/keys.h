// Tunnel keys: one immutable snapshot per direction and tunnel. A snapshot owns its AES
// and HMAC state, prepared once when the key is installed, so the packet path never
// decodes hexadecimal or expands a key schedule, and a rotation swaps a whole snapshot:
// no packet ever sees half an old and half a new key.
//
// The cipher contexts are stateful, so a snapshot keeps kCryptoLanes copies of them: the
// frames of one tunnel are sealed or opened on several threads at once, each thread naming
// its lane (crypto_lanes.h). A lane has its own lock, so two threads that name the same lane
// are still safe, only not parallel. The MAC state is read-only and shared by all lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dplane/constants.h"
#include "util/secrets.h"

namespace dplane {

// The only algorithm numbers a key may carry.
inline constexpr int32_t IPSEC_CRYPTO_ALG_AES_CBC_128 = 1;
inline constexpr int32_t IPSEC_INTEG_ALG_SHA1_96 = 2;
inline constexpr size_t kEncrKeyHexLen = 32;  // 16-byte AES-128 key
inline constexpr size_t kAuthKeyHexLen = 40;  // 20-byte HMAC-SHA1 key
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kIcvLen = 12;

// Key request from the control plane and the shell.
struct KeyParams {
  int32_t TunnelIdx = 0;
  bool IsIngress = false;  // true: receive key; false: send key
  int32_t KeyVersion = 0;
  std::string EncrKey;
  std::string AuthKey;
  int32_t EncrAlgo = 0;
  int32_t AuthAlgo = 0;
  int32_t KeyId = 0;
};

// One direction's key. The texts are kept as programmed (the tunnel views show them; the
// log never does); the cipher and MAC contexts are built from them once. A text that is not
// valid hexadecimal leaves its context absent, which the frame code reports per packet.
class tunnelKey {
 public:
  int32_t keyId = 0;
  int32_t keyVersion = 0;
  std::string encrKey;
  std::string authKey;
  int32_t encrAlgo = 0;
  int32_t authAlgo = 0;

  static std::shared_ptr<const tunnelKey> Make(int32_t keyId, int32_t keyVersion, std::string encrKey,
                                               std::string authKey, int32_t encrAlgo, int32_t authAlgo);
  ~tunnelKey();
  tunnelKey(const tunnelKey&) = delete;
  tunnelKey& operator=(const tunnelKey&) = delete;

  bool HasCipher() const { return hasCipher_; }
  bool HasMac() const { return hasMac_; }
  // AES-128-CBC over len bytes (a multiple of 16) in place; false when the key is unusable.
  bool EncryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane = 0) const;
  bool DecryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane = 0) const;
  // First 12 bytes of HMAC-SHA1 over data; false when the key is unusable.
  bool Icv(const uint8_t* data, size_t len, uint8_t out[kIcvLen], int lane = 0) const;
  // Constant-time comparison of the ICV of data with icv.
  bool ValidIcv(const uint8_t* data, size_t len, const uint8_t* icv, size_t icvLen, int lane = 0) const;

 private:
  tunnelKey() = default;
  struct Lane;
  struct MacAlgo;
  Lane& LaneFor(int lane) const;
  bool hasCipher_ = false;
  bool hasMac_ = false;
  // The key texts are masked in every line the agent writes while the key lives.
  util::SecretRegistration encrMasked_;
  util::SecretRegistration authMasked_;
  std::unique_ptr<MacAlgo> macAlgo_;
  std::unique_ptr<Lane[]> lanes_;  // kCryptoLanes
};

using KeyRef = std::shared_ptr<const tunnelKey>;

// Hexadecimal text to bytes; false on an odd length or a non-hex character.
bool HexDecode(const std::string& hex, uint8_t* out, size_t outLen);

}  // namespace dplane
