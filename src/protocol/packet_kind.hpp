#pragma once

// The one-byte kind that starts every frame on either transport, and the
// largest inbound payload a channel accepts. Plain constants, any queue.

#include <cstddef>
#include <cstdint>

namespace corvane::protocol {

enum class PacketKind : std::uint8_t {
  json = 1,               // one JSON control message, both directions
  jpegFrame = 2,          // host to phone: one JPEG video frame (also the kind of a raw binary frame)
  h264ParameterSets = 3,  // host to phone: H.264 parameter sets of the following keyframes
  videoFrame = 4,         // host to phone: one encoded H.264/HEVC frame with its header
  hevcParameterSets = 5,  // host to phone: HEVC parameter sets of the following keyframes
  audioConfig = 6,        // host to phone: AAC stream configuration
  aacPacket = 7,          // host to phone: one AAC packet with its timestamp
  fileChunk = 8,          // both directions: download or upload data
};

// Kinds 0 and 9..255 are unused: a channel reads and drops them.
constexpr bool isKnownPacketKind(std::uint8_t kind) { return kind >= 1 && kind <= 8; }

// Inbound frames with a larger payload are refused by the channels (16 MiB).
inline constexpr std::size_t kMaxInboundPayload = 16'777'216;

}  // namespace corvane::protocol
