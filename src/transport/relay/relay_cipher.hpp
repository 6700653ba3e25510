#pragma once

// RelayCipher: the end-to-end sealing of one relay channel. Every frame that
// passes the relay service is sealed with AES-256-GCM under keys that only
// the helper and the paired phone can derive (HKDF-SHA256 over the relay key,
// salted with the remote ID and the relay's session ID, one key per direction
// and channel role), so the relay sees sizes and timing, never content.
//
// Sealed frame: sequence number (8 bytes, big-endian) | ciphertext of
// kind (1 byte) + payload | GCM tag (16 bytes); 25 bytes more than the
// payload. Nonce: the sending direction's 4-byte tag + the 8 sequence bytes.
// Sequence numbers start at 1 per direction and must strictly increase on
// arrival: gaps pass, repeats and older numbers are refused. The receive
// window moves only after a frame authenticated, so a forged high number
// cannot lock out the genuine frames.
//
// seal and open may be called from any thread (a channel seals on its send
// queue and opens on its receive queue); the two counters share one small
// lock that is never held across the cryptography.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "platform/crypto.hpp"
#include "protocol/messages.hpp"

namespace corvane::transport::relay {

inline constexpr std::size_t kSequenceSize = 8;
// Sequence number, kind byte and tag: what a frame adds to its payload.
inline constexpr std::size_t kSealOverhead = kSequenceSize + 1 + platform::kAesGcmTagSize;

struct RelayCipherError {
  enum class Kind {
    frameTooShort,
    replayDetected,
    emptyPlaintext,
    // The platform's AES-GCM refused: the tag does not authenticate the frame
    // (or, when sealing, the library failed).
    cryptoFailure,
  };
  Kind kind = Kind::cryptoFailure;
  friend bool operator==(const RelayCipherError&, const RelayCipherError&) = default;
};

struct OpenedFrame {
  std::uint8_t kind = 0;
  base::SharedBuffer payload;  // a view into the one decrypted buffer
};

class RelayCipher {
 public:
  // Derives the two keys. `asMac` picks which one seals: the helper passes
  // true, the phone false. A crypto back end that refuses the keys leaves a
  // cipher whose seal and open fail with cryptoFailure.
  RelayCipher(platform::Crypto& crypto, std::string_view macID, std::string_view relayKey,
              std::string_view sessionID, protocol::ChannelRole role, bool asMac);

  RelayCipher(const RelayCipher&) = delete;
  RelayCipher& operator=(const RelayCipher&) = delete;

  // One frame of payload.size() + 25 bytes, in one allocation. The sequence
  // number is consumed even when sealing fails.
  std::variant<base::SharedBuffer, RelayCipherError> seal(std::uint8_t kind, std::span<const std::uint8_t> payload);

  std::variant<OpenedFrame, RelayCipherError> open(std::span<const std::uint8_t> frame);

  // For tests and diagnostics.
  std::uint64_t nextSendSequence() const;
  std::uint64_t lastReceivedSequence() const;

 private:
  struct State {
    std::uint64_t txSeq = 1;
    std::uint64_t lastRxSeq = 0;
  };

  std::unique_ptr<platform::AeadKey> txKey_;
  std::unique_ptr<platform::AeadKey> rxKey_;
  std::array<std::uint8_t, 4> txDirTag_{};
  std::array<std::uint8_t, 4> rxDirTag_{};
  mutable std::mutex lock_;
  State state_;
};

}  // namespace corvane::transport::relay
