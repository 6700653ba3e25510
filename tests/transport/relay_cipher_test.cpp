/*
 * Checks the relay frame cipher by itself: the frame layout, the replay window, the reasons a
 * frame is refused and the numbering of sealed frames. Tests build a Mac end and a phone end from
 * the same key, session and role, seal with one and open with the other, then alter the frame or
 * one of those inputs. The ciphers share the fixture's fake crypto, whose failSeal switch makes
 * sealing fail on demand.
 */
#include "transport/relay/relay_cipher.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_crypto.hpp"

namespace corvane::transport::relay {
namespace {

using protocol::ChannelRole;

constexpr std::string_view kMacID = "ABCD-EFGH-JKMN-PQRS";
constexpr std::string_view kRelayKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";
constexpr std::string_view kSession = "s3ss10n-1d";

base::Bytes payloadOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

class RelayCipherTest : public ::testing::Test {
 protected:
  // Each call gives a cipher with fresh counters: its first sealed frame has number 1, and its
  // last received number is 0.
  std::unique_ptr<RelayCipher> make(bool asMac, ChannelRole role = ChannelRole::control,
                                    std::string_view session = kSession) {
    return std::make_unique<RelayCipher>(crypto, kMacID, kRelayKey, session, role, asMac);
  }
  static base::Bytes sealed(RelayCipher& cipher, std::uint8_t kind, std::string_view text) {
    auto result = cipher.seal(kind, payloadOf(text));
    EXPECT_TRUE(std::holds_alternative<base::SharedBuffer>(result));
    return std::get<base::SharedBuffer>(result).toBytes();
  }
  // Returns nullopt when the frame opened. This is not a mere query: a successful open moves the
  // cipher's replay window, so the order of calls matters in the tests.
  static std::optional<RelayCipherError::Kind> openError(RelayCipher& cipher, const base::Bytes& frame) {
    auto result = cipher.open(frame);
    if (auto* error = std::get_if<RelayCipherError>(&result)) return error->kind;
    return std::nullopt;
  }

  platform::fake::FakeCrypto crypto;
};

TEST_F(RelayCipherTest, FrameLayoutAndRoundTripBothWays) {
  auto mac = make(true);
  auto phone = make(false);
  const auto frame = sealed(*mac, 4, "hello phone");
  // The text is 11 bytes long, and the overhead is the same whatever the payload, so the frame can
  // be sized in advance.
  ASSERT_EQ(frame.size(), 11u + kSealOverhead);
  EXPECT_EQ(base::getU64(frame.data()), 1u);
  auto opened = phone->open(frame);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame>(opened));
  EXPECT_EQ(std::get<OpenedFrame>(opened).kind, 4);
  EXPECT_EQ(std::get<OpenedFrame>(opened).payload.text(), "hello phone");

  const auto back = sealed(*phone, 1, "{}");
  auto openedBack = mac->open(back);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame>(openedBack));
  EXPECT_EQ(std::get<OpenedFrame>(openedBack).payload.text(), "{}");
  // One seal has used number 1. Opening the phone's reply leaves the send counter alone, because
  // the two directions count separately.
  EXPECT_EQ(mac->nextSendSequence(), 2u);
}

TEST_F(RelayCipherTest, EmptyPayloadIs25BytesAndOpensEmpty) {
  auto mac = make(true);
  auto phone = make(false);
  const auto frame = sealed(*mac, 7, "");
  ASSERT_EQ(frame.size(), 25u);
  auto opened = phone->open(frame);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame>(opened));
  EXPECT_EQ(std::get<OpenedFrame>(opened).kind, 7);
  EXPECT_TRUE(std::get<OpenedFrame>(opened).payload.empty());
}

TEST_F(RelayCipherTest, ShortFramesAreRefusedBeforeAnyCryptography) {
  auto phone = make(false);
  // Read as a frame, these zero bytes would carry sequence number 0, which counts as a replay.
  // Getting frameTooShort instead shows that the length is checked first.
  EXPECT_EQ(openError(*phone, base::Bytes(24, 0)), RelayCipherError::Kind::frameTooShort);
  EXPECT_EQ(openError(*phone, {}), RelayCipherError::Kind::frameTooShort);
}

// The window is just the highest number opened so far. After 1 and 3 it stands at 3, so frame 2 is
// refused although it was never opened, while the jump from 1 to 3 was fine.
TEST_F(RelayCipherTest, ReplayWindowRefusesRepeatsAndOlderNumbersButAcceptsGaps) {
  auto mac = make(true);
  auto phone = make(false);
  const auto one = sealed(*mac, 1, "1");
  const auto two = sealed(*mac, 1, "2");
  const auto three = sealed(*mac, 1, "3");
  EXPECT_EQ(openError(*phone, one), std::nullopt);
  EXPECT_EQ(openError(*phone, one), RelayCipherError::Kind::replayDetected);
  EXPECT_EQ(openError(*phone, three), std::nullopt);
  EXPECT_EQ(openError(*phone, two), RelayCipherError::Kind::replayDetected);
  EXPECT_EQ(phone->lastReceivedSequence(), 3u);
}

TEST_F(RelayCipherTest, SequenceZeroIsAlwaysAReplay) {
  auto mac = make(true);
  auto phone = make(false);
  auto frame = sealed(*mac, 1, "x");
  // Overwriting the number also spoils the frame's authentication, yet the result is
  // replayDetected: a number not above the last one received, here 0, is refused before anything
  // is decrypted.
  base::putU64(frame.data(), 0);
  EXPECT_EQ(openError(*phone, frame), RelayCipherError::Kind::replayDetected);
}

TEST_F(RelayCipherTest, ForgeriesNeverMoveTheWindow) {
  auto mac = make(true);
  auto phone = make(false);
  const auto genuine = sealed(*mac, 1, "genuine");

  auto badTag = genuine;
  badTag.back() ^= 1;
  EXPECT_EQ(openError(*phone, badTag), RelayCipherError::Kind::cryptoFailure);

  // A forged frame claiming a huge number fails and leaves room for the real one.
  auto highNumber = genuine;
  // Only the number changes, and the frame no longer opens, so the number is covered by the
  // authentication. Had the window moved to 1,000,000 anyway, the genuine frame 1 would be refused
  // below.
  base::putU64(highNumber.data(), 1'000'000);
  EXPECT_EQ(openError(*phone, highNumber), RelayCipherError::Kind::cryptoFailure);
  EXPECT_EQ(phone->lastReceivedSequence(), 0u);

  EXPECT_EQ(openError(*phone, genuine), std::nullopt);
}

TEST_F(RelayCipherTest, ReflectedFramesAndOtherChannelsDoNotOpen) {
  auto mac = make(true);
  const auto own = sealed(*mac, 1, "mine");
  // The Mac end has received nothing yet, so number 1 passes its replay check and the failure
  // comes from the direction alone.
  EXPECT_EQ(openError(*mac, own), RelayCipherError::Kind::cryptoFailure) << "a frame reflected to its sender";

  auto otherRole = make(false, ChannelRole::video);
  EXPECT_EQ(openError(*otherRole, own), RelayCipherError::Kind::cryptoFailure);
  auto otherSession = make(false, ChannelRole::control, "another-session");
  EXPECT_EQ(openError(*otherSession, own), RelayCipherError::Kind::cryptoFailure);
}

// The failed seal used number 1, so the next frame carries 2 and no number can serve two frames.
// The receiver accepts the gap this leaves.
TEST_F(RelayCipherTest, AFailedSealStillConsumesItsSequenceNumber) {
  auto mac = make(true);
  crypto.failSeal = true;
  EXPECT_TRUE(std::holds_alternative<RelayCipherError>(mac->seal(1, payloadOf("x"))));
  crypto.failSeal = false;
  const auto frame = sealed(*mac, 1, "y");
  EXPECT_EQ(base::getU64(frame.data()), 2u);
}

}  // namespace
}  // namespace corvane::transport::relay
