#pragma once

// The payloads of the video packets, byte for byte: kind 2 (a JPEG file),
// kind 3 (H.264 parameter sets), kind 4 (one encoded frame with its header)
// and kind 5 (HEVC parameter sets). Every payload is built in one allocation
// of its final size with kPacketHeadroom spare bytes in front, where the
// local channel writes its frame header without copying the frame. Pure
// functions, any thread (the encoder's output thread in practice).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "platform/geometry.hpp"

namespace corvane::streaming {

// Room for the channel's frame header (kind byte and 32-bit length).
inline constexpr std::size_t kPacketHeadroom = 5;

// Kind 4 header sizes: without and with the region block.
inline constexpr std::size_t kFrameHeaderSize = 17;
inline constexpr std::size_t kFrameHeaderWithRegionSize = 33;

using ParameterSets = std::span<const std::span<const std::uint8_t>>;

// Kind 3: SPS and PPS (sets 0 and 1; further sets are left out), each with a
// 16-bit length. Nothing when either is missing, empty or longer than 65535.
std::optional<base::SharedBuffer> h264ParameterSetPayload(ParameterSets sets);

// Kind 5: a count byte (3..255) and every set with a 16-bit length. Nothing
// when the count is out of range or any set is empty or too long.
std::optional<base::SharedBuffer> hevcParameterSetPayload(ParameterSets sets);

struct VideoFrameHeader {
  bool keyframe = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestampMs = 0;
  std::optional<platform::Rect> region;  // normalised to the display
};

// Kind 4: flags (bit 0 keyframe, bit 1 region), width, height, timestamp,
// the region as four 32-bit floats when present, then the sample unchanged.
base::SharedBuffer videoFramePayload(const VideoFrameHeader& header, std::span<const std::uint8_t> sample);

// Kind 2: the JPEG encoder's output, which already starts with
// kPacketHeadroom reserved bytes.
base::SharedBuffer jpegFramePayload(base::Bytes encodedWithHeadroom);

}  // namespace corvane::streaming
