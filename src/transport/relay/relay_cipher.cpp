/*
 * Seals and opens the frames of one relay session with AES-256-GCM, using a separate key for each
 * direction. The constructor derives both keys from the relay key, the Mac ID, the session ID and
 * the channel role, so two ends with the same values and opposite `asMac` can read each other. A
 * frame is the sequence number in the clear, the encrypted kind byte and payload, then the tag.
 * seal() numbers frames upward and open() accepts only rising numbers; a lock guards these
 * counters.
 */
#include "transport/relay/relay_cipher.hpp"

#include <cstring>

#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::transport::relay {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies exactly four bytes, so `text` must have at least that many.
std::array<std::uint8_t, 4> tagOf(std::string_view text) {
  std::array<std::uint8_t, 4> tag{};
  std::memcpy(tag.data(), text.data(), tag.size());
  return tag;
}

std::unique_ptr<platform::AeadKey> deriveKey(platform::Crypto& crypto, std::span<const std::uint8_t> inputKey,
                                             std::span<const std::uint8_t> salt, std::string_view label,
                                             protocol::ChannelRole role) {
  // Direction label and role both enter the info string, so each combination gets its own key from
  // the same input and salt.
  std::string info(label);
  info += protocol::rawValue(role);
  auto key = crypto.hkdfSha256(inputKey, salt, bytesOf(info), 32);
  // A failed derivation leaves a null key. The cipher still exists, but seal() or open() then
  // returns cryptoFailure.
  if (!key) return nullptr;
  return crypto.makeAes256Gcm(*key);
}

}  // namespace

RelayCipher::RelayCipher(platform::Crypto& crypto, std::string_view macID, std::string_view relayKey,
                         std::string_view sessionID, protocol::ChannelRole role, bool asMac) {
  // A key that is not 32 bytes of base64url still works as key material, as
  // the phone app treats it the same way.
  const auto decoded = protocol::decodeRelayKey(relayKey);
  const base::Bytes inputKey = decoded ? *decoded : base::Bytes(relayKey.begin(), relayKey.end());

  // Both ends must build this salt byte for byte: label, normalized Mac ID, a colon, session ID.
  // The session ID gives each session new keys, so sequence numbers can start over without reusing
  // a nonce under an old key.
  std::string salt(protocol::kRelayEndToEndLabel);
  salt += protocol::normalizeCode(macID);
  salt += ':';
  salt += sessionID;

  auto phoneToMac = deriveKey(crypto, inputKey, bytesOf(salt), protocol::kPhoneToMacLabel, role);
  auto macToPhone = deriveKey(crypto, inputKey, bytesOf(salt), protocol::kMacToPhoneLabel, role);
  // The two branches mirror each other: what one side sends with, the other receives with.
  if (asMac) {
    txKey_ = std::move(macToPhone);
    rxKey_ = std::move(phoneToMac);
    txDirTag_ = tagOf(protocol::kMacToPhoneTag);
    rxDirTag_ = tagOf(protocol::kPhoneToMacTag);
  } else {
    txKey_ = std::move(phoneToMac);
    rxKey_ = std::move(macToPhone);
    txDirTag_ = tagOf(protocol::kPhoneToMacTag);
    rxDirTag_ = tagOf(protocol::kMacToPhoneTag);
  }
}

std::variant<base::SharedBuffer, RelayCipherError> RelayCipher::seal(std::uint8_t kind,
                                                                     std::span<const std::uint8_t> payload) {
  std::uint64_t sequence = 0;
  {
    std::lock_guard guard(lock_);
    // Taken under the lock, so two calls never share a number. A seal that fails still uses its
    // number up; the receiver accepts such gaps.
    sequence = state_.txSeq++;
  }
  if (!txKey_) return RelayCipherError{RelayCipherError::Kind::cryptoFailure};

  // The frame is the one allocation: the sequence bytes, the ciphertext
  // written in place (kind and payload encrypted as two parts, no plaintext
  // copy), the tag.
  base::Bytes frame(payload.size() + kSealOverhead);
  base::putU64(frame.data(), sequence);
  std::array<std::uint8_t, platform::kAesGcmNonceSize> nonce{};
  // Direction tag plus the sequence bytes exactly as sent. GCM must not see a nonce twice under
  // one key, and the rising number ensures that. A sequence altered on the way changes the nonce,
  // so the tag no longer matches.
  std::memcpy(nonce.data(), txDirTag_.data(), 4);
  std::memcpy(nonce.data() + 4, frame.data(), kSequenceSize);
  const std::uint8_t kindByte[1] = {kind};
  std::uint8_t* ciphertext = frame.data() + kSequenceSize;
  // For a 5-byte payload the sequence fills bytes 0 to 7, the ciphertext 8 to 13, and the tag
  // starts at 14.
  std::uint8_t* tag = ciphertext + 1 + payload.size();
  if (!txKey_->seal(nonce, kindByte, payload, ciphertext, tag)) {
    return RelayCipherError{RelayCipherError::Kind::cryptoFailure};
  }
  return base::SharedBuffer(std::move(frame));
}

std::variant<OpenedFrame, RelayCipherError> RelayCipher::open(std::span<const std::uint8_t> frame) {
  // Must come first, as the sequence read and the subspan arithmetic below rely on this length.
  if (frame.size() < kSealOverhead) return RelayCipherError{RelayCipherError::Kind::frameTooShort};
  const std::uint64_t sequence = base::getU64(frame.data());
  {
    std::lock_guard guard(lock_);
    // Refused before any decryption. After 7, another 7 is a replay and 9 is accepted, after which
    // 8 is refused as well.
    if (sequence <= state_.lastRxSeq) return RelayCipherError{RelayCipherError::Kind::replayDetected};
  }
  if (!rxKey_) return RelayCipherError{RelayCipherError::Kind::cryptoFailure};

  std::array<std::uint8_t, platform::kAesGcmNonceSize> nonce{};
  std::memcpy(nonce.data(), rxDirTag_.data(), 4);
  std::memcpy(nonce.data() + 4, frame.data(), kSequenceSize);
  const auto ciphertext = frame.subspan(kSequenceSize, frame.size() - kSequenceSize - platform::kAesGcmTagSize);
  const std::span<const std::uint8_t, platform::kAesGcmTagSize> tag(
      frame.data() + frame.size() - platform::kAesGcmTagSize, platform::kAesGcmTagSize);
  base::Bytes plaintext(ciphertext.size());
  if (!rxKey_->open(nonce, ciphertext, tag, plaintext.data())) {
    return RelayCipherError{RelayCipherError::Kind::cryptoFailure};
  }
  // The length check above already guarantees the kind byte; kept as a guard
  // in case the overhead ever changes.
  if (plaintext.empty()) return RelayCipherError{RelayCipherError::Kind::emptyPlaintext};
  {
    std::lock_guard guard(lock_);
    // Advanced only once the tag has been verified, so a forged frame with a huge number cannot
    // block the real ones after it. The comparison keeps the value from going back if another
    // open() moved it on while the lock was free.
    if (sequence > state_.lastRxSeq) state_.lastRxSeq = sequence;
  }
  // Read before the next line moves the plaintext away.
  const std::uint8_t kind = plaintext[0];
  return OpenedFrame{kind, base::SharedBuffer::withHeadroom(std::move(plaintext), 1)};
}

// The number the next seal() will take.
std::uint64_t RelayCipher::nextSendSequence() const {
  std::lock_guard guard(lock_);
  return state_.txSeq;
}

// The highest number that passed authentication; rejected frames do not change it.
std::uint64_t RelayCipher::lastReceivedSequence() const {
  std::lock_guard guard(lock_);
  return state_.lastRxSeq;
}

}  // namespace corvane::transport::relay
