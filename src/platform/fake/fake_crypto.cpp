/*
 * Replaces key derivation and authenticated encryption with repeatable 64-bit mixing, so tests get
 * the same bytes on every run. A key is reduced to a seed, and seed and nonce give a stream value
 * from which both the keystream and the tag come. open() therefore restores what seal() wrote when
 * key, nonce, ciphertext and tag all match.
 */
#include "platform/fake/fake_crypto.hpp"

#include <cstring>

namespace corvane::platform::fake {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t absorb(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) h = mix(h ^ b);
  // Mixing in the length makes even an empty input change the state.
  return mix(h ^ bytes.size());
}

class FakeAeadKey final : public AeadKey {
 public:
  // The flag is read through the pointer at each seal, so a test can switch failure on for keys
  // already made; its owner must outlive the key.
  FakeAeadKey(std::span<const std::uint8_t> key, const bool* failSeal)
      : seed_(absorb(0x5eed, key)), failSeal_(failSeal) {}

  bool seal(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> prefix,
            std::span<const std::uint8_t> body, std::uint8_t* out, std::uint8_t* tag) override {
    if (*failSeal_) return false;
    const std::uint64_t stream = absorb(seed_, nonce);
    std::size_t i = 0;
    // The index runs on from prefix into body, so open() sees one ciphertext and returns both
    // parts joined; out needs room for their combined size.
    for (auto b : prefix) out[i] = b ^ keystream(stream, i), ++i;
    for (auto b : body) out[i] = b ^ keystream(stream, i), ++i;
    writeTag(stream, {out, i}, tag);
    return true;
  }

  bool open(std::span<const std::uint8_t, kAesGcmNonceSize> nonce, std::span<const std::uint8_t> ciphertext,
            std::span<const std::uint8_t, kAesGcmTagSize> tag, std::uint8_t* out) override {
    const std::uint64_t stream = absorb(seed_, nonce);
    std::uint8_t expected[kAesGcmTagSize];
    writeTag(stream, ciphertext, expected);
    // The tag covers the ciphertext, so it is checked before anything is written to out.
    if (std::memcmp(expected, tag.data(), kAesGcmTagSize) != 0) return false;
    for (std::size_t i = 0; i < ciphertext.size(); ++i) out[i] = ciphertext[i] ^ keystream(stream, i);
    return true;
  }

 private:
  static std::uint8_t keystream(std::uint64_t stream, std::size_t i) {
    // One mixed word serves eight bytes: index 10 takes byte 2 of word 1.
    return static_cast<std::uint8_t>(mix(stream ^ (i / 8)) >> (8 * (i % 8)));
  }
  static void writeTag(std::uint64_t stream, std::span<const std::uint8_t> ciphertext, std::uint8_t* tag) {
    const std::uint64_t a = absorb(stream ^ 0x7a9, ciphertext);
    const std::uint64_t b = mix(a ^ 0x51);
    base::putU64(tag, a);
    base::putU64(tag + 8, b);
  }

  std::uint64_t seed_;
  const bool* failSeal_;
};

}  // namespace

std::optional<base::Bytes> FakeCrypto::hkdfSha256(std::span<const std::uint8_t> inputKey,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> info, std::size_t length) {
  std::uint64_t h = absorb(absorb(absorb(1, inputKey), salt), info);
  base::Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) {
    // A fresh word starts every eight bytes; a length of 12 uses one whole word and the low four
    // bytes of the next.
    if (i % 8 == 0) h = mix(h + i);
    out[i] = static_cast<std::uint8_t>(h >> (8 * (i % 8)));
  }
  return out;
}

std::unique_ptr<AeadKey> FakeCrypto::makeAes256Gcm(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return nullptr;
  return std::make_unique<FakeAeadKey>(key, &failSeal);
}

}  // namespace corvane::platform::fake
