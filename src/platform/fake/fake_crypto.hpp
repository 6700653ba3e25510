#pragma once

// A deterministic stand-in for platform::Crypto with the same shape: HKDF is
// a keyed mix of its inputs, the AEAD a keystream XOR with a 16-byte tag over
// key, nonce and ciphertext. Distinct inputs give distinct keys and a changed
// byte fails the tag, which is all the logic tests need. Not cryptography:
// the real back end is tested against published vectors in tests/platform.

#include "platform/crypto.hpp"

namespace corvane::platform::fake {

class FakeCrypto final : public Crypto {
 public:
  std::optional<base::Bytes> hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> info, std::size_t length) override;
  std::unique_ptr<AeadKey> makeAes256Gcm(std::span<const std::uint8_t> key) override;

  // Makes every later seal fail (a library refusing), for the error paths.
  bool failSeal = false;
};

}  // namespace corvane::platform::fake
