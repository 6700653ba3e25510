#pragma once

// platform::Crypto over OpenSSL 3: HKDF through EVP_KDF, AES-256-GCM through
// one EVP_CIPHER_CTX per key whose key schedule is computed once, so a seal or
// an open only sets the nonce. Used by the helper (through the environment),
// the reference phone client and the benchmarks.

#include "platform/crypto.hpp"

namespace corvane::platform::net {

class OpenSslCrypto final : public Crypto {
 public:
  std::optional<base::Bytes> hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> info, std::size_t length) override;
  std::unique_ptr<AeadKey> makeAes256Gcm(std::span<const std::uint8_t> key) override;
};

}  // namespace corvane::platform::net
