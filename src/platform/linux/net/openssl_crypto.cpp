/*
 * Derives keys with HKDF-SHA256 and encrypts and authenticates frames with AES-256-GCM through
 * OpenSSL's EVP interface. A key object is built from two contexts, one per direction, which are
 * given the cipher, key and nonce length once; later calls supply just a nonce and data. Each
 * direction has its own lock, so a seal and an open may run side by side while two seals take
 * turns. Failures come back as false, null or an empty optional.
 */
#include "platform/linux/net/openssl_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <mutex>

namespace corvane::platform::net {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Lengths are passed to OpenSSL as int; a relayed frame never comes close,
// but a larger input is refused rather than truncated.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

class OpenSslAeadKey final : public AeadKey {
 public:
  // Both contexts carry the key schedule; a call only resets the nonce.
  OpenSslAeadKey(CipherCtx encrypt, CipherCtx decrypt) : encrypt_(std::move(encrypt)), decrypt_(std::move(decrypt)) {}

  // Prefix and body are encrypted as one message, so out needs room for both: a 4-byte prefix and
  // a 100-byte body give 104 bytes, with the tag written apart. The prefix is encrypted too, not
  // merely authenticated. The caller must never repeat a nonce under the same key, as GCM loses
  // its protection then.
  bool seal(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> prefix,
            std::span<const std::uint8_t> body, std::uint8_t* out, std::uint8_t* tag) override {
    if (!fitsInt(prefix.size()) || !fitsInt(body.size())) return false;
    std::lock_guard guard(encryptLock_);
    EVP_CIPHER_CTX* ctx = encrypt_.get();
    int written = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    // An empty span may carry a null pointer, so empty parts skip the update call.
    if (!prefix.empty() &&
        EVP_EncryptUpdate(ctx, out, &written, prefix.data(), static_cast<int>(prefix.size())) != 1) {
      return false;
    }
    int more = 0;
    if (!body.empty() &&
        EVP_EncryptUpdate(ctx, out + written, &more, body.data(), static_cast<int>(body.size())) != 1) {
      return false;
    }
    int last = 0;
    if (EVP_EncryptFinal_ex(ctx, out + written + more, &last) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize), tag) == 1;
  }

  // Plaintext reaches out before the tag has been checked, so on false the caller must discard
  // whatever is there.
  bool open(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> ciphertext,
            std::span<const std::uint8_t, kAesGcmTagSize> tag, std::uint8_t* out) override {
    if (!fitsInt(ciphertext.size())) return false;
    std::lock_guard guard(decryptLock_);
    EVP_CIPHER_CTX* ctx = decrypt_.get();
    int written = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, out, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
      return false;
    }
    // The expected tag has to be set before the final call, which does the comparison. OpenSSL's
    // control call takes a non-const pointer, hence the cast.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
      return false;
    }
    int last = 0;
    return EVP_DecryptFinal_ex(ctx, out + written, &last) == 1;
  }

 private:
  std::mutex encryptLock_;
  CipherCtx encrypt_;
  std::mutex decryptLock_;
  CipherCtx decrypt_;
};

CipherCtx makeContext(bool encrypt, std::span<const std::uint8_t> key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) return nullptr;
  // The nonce length is fixed while no nonce is set yet; seal and open then hand over exactly that
  // many bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Returns exactly length bytes, or nothing if OpenSSL refuses. HKDF with SHA-256 can yield at most
// 255 blocks of 32 bytes, so a request above 8160 bytes fails.
std::optional<base::Bytes> OpenSslCrypto::hkdfSha256(std::span<const std::uint8_t> inputKey,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, on the
  // failure path too.
  EVP_KDF_free(kdf);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers in its parameter records but only reads.
  auto* key = const_cast<std::uint8_t*>(inputKey.data());
  auto* saltBytes = const_cast<std::uint8_t*>(salt.data());
  auto* infoBytes = const_cast<std::uint8_t*>(info.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltBytes, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoBytes, info.size()),
      OSSL_PARAM_construct_end(),
  };
  base::Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

std::unique_ptr<AeadKey> OpenSslCrypto::makeAes256Gcm(std::span<const std::uint8_t> key) {
  // OpenSSL reads 32 bytes for this cipher without being told the span's size, so a shorter key
  // would be read past its end.
  if (key.size() != 32) return nullptr;
  auto encrypt = makeContext(true, key);
  auto decrypt = makeContext(false, key);
  if (!encrypt || !decrypt) return nullptr;
  return std::make_unique<OpenSslAeadKey>(std::move(encrypt), std::move(decrypt));
}

}  // namespace corvane::platform::net
