/*
 * Covers the small value types of the base library: UUID text, Base64, the shared buffer's header
 * space and the bounded random number. The parsers are tested from both sides, with text that must
 * round-trip and text that must be refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

namespace corvane::base {
namespace {

TEST(UuidTest, ParsesEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  const auto upper = Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->toString(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
}

// In order: empty, no hyphens, one digit short, one digit too many, a wrong separator, a letter
// that is not hexadecimal, and a hyphen moved by one place while the length stays right.
TEST(UuidTest, RejectsMalformedText) {
  for (const char* text : {"", "1b4e28ba2fa111d2883f0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca42",
                           "1b4e28ba-2fa1-11d2-883f-0016d3cca4277", "1b4e28ba_2fa1-11d2-883f-0016d3cca427",
                           "1b4e28bg-2fa1-11d2-883f-0016d3cca427", "1b4e28b-a2fa1-11d2-883f-0016d3cca427"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(UuidTest, RandomIsVersion4AndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::random();
    const std::string text = id.toString();
    // Index 14 is the version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64Test, KnownVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  // The last vector reaches the two symbols that differ in the URL-safe alphabet: the bytes fb ff
  // split into the 6-bit values 62, 63 and 60, written as +, / and 8.
  for (const auto& [plain, encoded] : vectors) {
    const Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64Encode(bytes), encoded);
    EXPECT_EQ(base64Decode(encoded), bytes) << encoded;
  }
}

TEST(Base64Test, RejectsNonCanonicalInput) {
  // Covers missing or short padding, a lone digit, data after padding, a trailing newline and the
  // URL-safe symbols.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

TEST(SharedBufferTest, ClaimFrameWritesHeaderInPlaceOnlyWhenUnshared) {
  Bytes storage(5 + 3);
  storage[5] = 'a';
  storage[6] = 'b';
  storage[7] = 'c';
  auto buffer = SharedBuffer::withHeadroom(std::move(storage), 5);
  EXPECT_EQ(buffer.text(), "abc");
  {
    // The copy lives only inside this block. Once it is gone the buffer is the sole owner again,
    // and the same claim succeeds with 5 header bytes plus 3 of payload.
    SharedBuffer copy = buffer;
    EXPECT_TRUE(buffer.claimFrame(5).empty()) << "a shared buffer must not be written";
  }
  const auto frame = buffer.claimFrame(5);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame.data() + 5, buffer.data()) << "same allocation, no copy";
  EXPECT_TRUE(SharedBuffer::copyOf(std::string_view("abc")).claimFrame(5).empty());
}

TEST(SecureRandomTest, BelowIsInRangeAndCoversIt) {
  std::set<std::uint32_t> seen;
  // With uniform draws, the chance that 2000 of them miss one of the 31 values is around 1e-27, so
  // the coverage check does not fail by luck.
  for (int i = 0; i < 2000; ++i) {
    const auto v = secureRandomBelow(31);
    ASSERT_LT(v, 31u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 31u);
}

}  // namespace
}  // namespace corvane::base
