#pragma once

// The cryptographic primitives the relay's end-to-end sealing needs:
// HKDF-SHA256 and AES-256-GCM with a key prepared once. Shaped after what
// transport::RelayCipher does with them. Real implementation: OpenSSL 3
// (platform/linux/net/openssl_crypto); fake: platform/fake/fake_crypto (a
// deterministic toy with the same shape, for logic tests only).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace corvane::platform {

inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// One AES-256-GCM key with its key schedule computed once. Safe to call from
// any thread; calls on one key are serialised inside.
class AeadKey {
 public:
  virtual ~AeadKey() = default;

  // Encrypts `prefix` followed by `body` (no additional data) into `out`,
  // which holds prefix.size() + body.size() bytes, and writes the tag to
  // `tag`. The two parts spare the caller a copy into one plaintext buffer.
  virtual bool seal(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> prefix,
                    std::span<const std::uint8_t> body, std::uint8_t* out, std::uint8_t* tag) = 0;

  // Decrypts `ciphertext` into `out` (same length) and checks `tag`. False
  // when the tag does not authenticate the ciphertext; `out` then holds
  // nothing of use.
  virtual bool open(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> ciphertext,
                    std::span<const std::uint8_t, kAesGcmTagSize> tag, std::uint8_t* out) = 0;
};

class Crypto {
 public:
  virtual ~Crypto() = default;

  // HKDF-SHA256 (extract and expand); nothing when the library refuses.
  virtual std::optional<base::Bytes> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                                std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> info, std::size_t length) = 0;

  // Null unless `key` has 32 bytes and the library accepted it.
  virtual std::unique_ptr<AeadKey> makeAes256Gcm(std::span<const std::uint8_t> key) = 0;
};

}  // namespace corvane::platform
