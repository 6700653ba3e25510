/*
 * Lays out parameter sets and encoded frames as packet payloads behind kPacketHeadroom spare
 * bytes. The two parameter-set functions validate their input first and then share
 * lengthPrefixedSets, which does no checks of its own. Frame payloads are written at fixed offsets
 * and followed by the sample, while JPEG data is only wrapped because its headroom is already in
 * place.
 */
#include "streaming/video_packets.hpp"

#include <bit>
#include <cstring>

namespace corvane::streaming {

namespace {

constexpr std::size_t kMaxParameterSetLength = 0xFFFF;
// HEVC decoding needs a VPS, an SPS and a PPS, hence at least three sets.
constexpr std::size_t kMinHevcSets = 3;
constexpr std::size_t kMaxHevcSets = 255;

// The upper bound keeps the 16-bit length field from truncating a set's size.
bool usable(std::span<const std::uint8_t> set) { return !set.empty() && set.size() <= kMaxParameterSetLength; }

// Writes the sets as (16-bit length, bytes) entries after `prefix` bytes.
base::SharedBuffer lengthPrefixedSets(ParameterSets sets, std::size_t prefix, std::uint8_t* prefixOut) {
  // The first pass computes the exact size, the second writes. With a one-byte prefix and sets of
  // 24, 40 and 8 bytes it is 1 + 26 + 42 + 10 = 79, plus 5 bytes of headroom.
  std::size_t size = prefix;
  for (const auto& set : sets) size += 2 + set.size();
  base::Bytes storage(kPacketHeadroom + size);
  std::uint8_t* out = storage.data() + kPacketHeadroom;
  // H.264 passes a null prefixOut with a zero prefix, so the copy must be skipped.
  if (prefix) std::memcpy(out, prefixOut, prefix);
  out += prefix;
  for (const auto& set : sets) {
    base::putU16(out, static_cast<std::uint16_t>(set.size()));
    std::memcpy(out + 2, set.data(), set.size());
    out += 2 + set.size();
  }
  return base::SharedBuffer::withHeadroom(std::move(storage), kPacketHeadroom);
}

void putF32(std::uint8_t* out, double v) { base::putU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }

}  // namespace

std::optional<base::SharedBuffer> h264ParameterSetPayload(ParameterSets sets) {
  // The count is tested first, since indexing sets[0] or sets[1] in a shorter span is undefined.
  if (sets.size() < 2 || !usable(sets[0]) || !usable(sets[1])) return std::nullopt;
  return lengthPrefixedSets(sets.first(2), 0, nullptr);
}

std::optional<base::SharedBuffer> hevcParameterSetPayload(ParameterSets sets) {
  if (sets.size() < kMinHevcSets || sets.size() > kMaxHevcSets) return std::nullopt;
  for (const auto& set : sets) {
    if (!usable(set)) return std::nullopt;
  }
  // The range check above guarantees that the count fits in this single byte.
  std::uint8_t count = static_cast<std::uint8_t>(sets.size());
  return lengthPrefixedSets(sets, 1, &count);
}

base::SharedBuffer videoFramePayload(const VideoFrameHeader& header, std::span<const std::uint8_t> sample) {
  const std::size_t headerSize = header.region ? kFrameHeaderWithRegionSize : kFrameHeaderSize;
  // One allocation of the final size. The sample is appended into the
  // reserved capacity, so its bytes are written once (no zero-fill first).
  base::Bytes storage;
  storage.reserve(kPacketHeadroom + headerSize + sample.size());
  storage.resize(kPacketHeadroom + headerSize);
  std::uint8_t* out = storage.data() + kPacketHeadroom;
  // The offsets below follow from the field sizes: 1 + 4 + 4 + 8 = 17 bytes, and the region adds 4
  // * 4 for 33. They must stay in step with the header size constants. A keyframe with a region
  // has flags 0x03.
  out[0] = static_cast<std::uint8_t>((header.keyframe ? 0x01 : 0) | (header.region ? 0x02 : 0));
  base::putU32(out + 1, header.width);
  base::putU32(out + 5, header.height);
  base::putU64(out + 9, header.timestampMs);
  if (header.region) {
    putF32(out + 17, header.region->x);
    putF32(out + 21, header.region->y);
    putF32(out + 25, header.region->width);
    putF32(out + 29, header.region->height);
  }
  storage.insert(storage.end(), sample.begin(), sample.end());
  return base::SharedBuffer::withHeadroom(std::move(storage), kPacketHeadroom);
}

base::SharedBuffer jpegFramePayload(base::Bytes encodedWithHeadroom) {
  return base::SharedBuffer::withHeadroom(std::move(encodedWithHeadroom), kPacketHeadroom);
}

}  // namespace corvane::streaming
