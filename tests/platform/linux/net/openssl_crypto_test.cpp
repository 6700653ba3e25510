/*
 * Checks OpenSslCrypto against known HKDF-SHA256 and AES-256-GCM results, which fromHex turns from
 * hex text into bytes, and checks that a changed tag and a short key are refused.
 */
#include "platform/linux/net/openssl_crypto.hpp"

#include <gtest/gtest.h>


namespace corvane::platform::net {
namespace {

base::Bytes fromHex(std::string_view hex) {
  base::Bytes out;
  // Takes two digits at a time, so "f0" becomes 240; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(OpenSslCryptoTest, HkdfMatchesRfc5869CaseOne) {
  OpenSslCrypto crypto;
  const auto ikm = base::Bytes(22, 0x0b);
  const auto salt = fromHex("000102030405060708090a0b0c");
  const auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(crypto.hkdfSha256(ikm, salt, info, 42),
            fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(OpenSslCryptoTest, AesGcmMatchesTheNistVectorAndRefusesATamperedTag) {
  // NIST GCM test case 14: 256-bit zero key, zero nonce, one zero block.
  OpenSslCrypto crypto;
  auto key = crypto.makeAes256Gcm(base::Bytes(32, 0));
  ASSERT_TRUE(key);
  const std::array<std::uint8_t, 12> nonce{};
  const base::Bytes zeros(16, 0);
  // Split into a one-byte prefix and a body, as the relay cipher seals.
  base::Bytes out(16);
  std::array<std::uint8_t, 16> tag{};
  // The parts of 1 and 15 bytes come out as one run of 16, equal to sealing the block whole.
  ASSERT_TRUE(key->seal(nonce, std::span(zeros).first(1), std::span(zeros).subspan(1), out.data(), tag.data()));
  EXPECT_EQ(out, fromHex("cea7403d4d606b6e074ec5d3baf39d18"));
  EXPECT_EQ(base::Bytes(tag.begin(), tag.end()), fromHex("d0d1c8a799996bf0265b98b5d48ab919"));

  base::Bytes back(16);
  EXPECT_TRUE(key->open(nonce, out, tag, back.data()));
  EXPECT_EQ(back, zeros);
  // One flipped bit in the tag is enough for open() to refuse.
  tag[0] ^= 1;
  EXPECT_FALSE(key->open(nonce, out, tag, back.data()));
  // One byte short of the 32 the key needs.
  EXPECT_EQ(crypto.makeAes256Gcm(base::Bytes(31, 0)), nullptr);
}

}  // namespace
}  // namespace corvane::platform::net
