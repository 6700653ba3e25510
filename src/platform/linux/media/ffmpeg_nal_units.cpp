/*
 * Rewrites an encoder's start-code separated output as length-prefixed units. splitAnnexB finds
 * the units as views into the input, and convertAccessUnit walks them twice: first to copy out the
 * parameter sets and add up the sample size, then to write the remaining units behind the
 * headroom. The input must stay alive and unchanged while the views are in use.
 */
#include "platform/linux/media/ffmpeg_nal_units.hpp"

#include <cstring>

namespace corvane::platform::media {

namespace {

// Position just after the next 00 00 01 at or after `from`, or `size`.
std::size_t nextStart(const std::uint8_t* p, std::size_t size, std::size_t from, std::size_t* codeBegin) {
  for (std::size_t i = from; i + 3 <= size; ++i) {
    if (p[i + 2] > 1) {
      i += 2;  // none of the next two positions can start a code either
      continue;
    }
    // For 00 00 00 01 67 the match is at i = 1: codeBegin becomes 1 and the result 4. The extra
    // zero stays in front of the code, where splitAnnexB trims it off the preceding unit.
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      *codeBegin = i;
      return i + 3;
    }
  }
  *codeBegin = size;
  return size;
}

int nalType(std::span<const std::uint8_t> nal, NalCodec codec) {
  if (nal.empty()) return -1;
  // 0x67 gives 7 for H.264; HEVC keeps its type one bit higher, so 0x40 gives 32.
  return codec == NalCodec::h264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
}

bool isAccessUnitDelimiter(std::span<const std::uint8_t> nal, NalCodec codec) {
  return nalType(nal, codec) == (codec == NalCodec::h264 ? 9 : 35);
}

}  // namespace

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::uint8_t* p = stream.data();
  const std::size_t size = stream.size();
  std::size_t codeBegin = 0;
  std::size_t begin = nextStart(p, size, 0, &codeBegin);
  while (begin < size) {
    std::size_t nextCode = size;
    const std::size_t next = nextStart(p, size, begin, &nextCode);
    std::size_t end = nextCode;
    while (end > begin && p[end - 1] == 0) --end;
    // Two start codes in a row leave nothing between them, so no unit is added.
    if (end > begin) units.emplace_back(p + begin, end - begin);
    begin = next;
  }
  return units;
}

bool isParameterSet(std::span<const std::uint8_t> nal, NalCodec codec) {
  const int type = nalType(nal, codec);
  if (codec == NalCodec::h264) return type == 7 || type == 8;
  return type == 32 || type == 33 || type == 34;
}

ConvertedAccessUnit convertAccessUnit(std::span<const std::uint8_t> annexB, NalCodec codec,
                                      std::size_t sampleHeadroom) {
  ConvertedAccessUnit out;
  const auto units = splitAnnexB(annexB);
  std::size_t sampleSize = sampleHeadroom;
  for (const auto& nal : units) {
    if (isParameterSet(nal, codec)) {
      out.parameterSets.emplace_back(nal.begin(), nal.end());
    } else if (!isAccessUnitDelimiter(nal, codec)) {
      sampleSize += 4 + nal.size();
    }
  }
  // One allocation at the final size.
  out.sample.resize(sampleSize);
  std::uint8_t* w = out.sample.data() + sampleHeadroom;
  for (const auto& nal : units) {
    // Must skip exactly what the first pass left out of sampleSize, or the writes would run past
    // the buffer.
    if (isParameterSet(nal, codec) || isAccessUnitDelimiter(nal, codec)) continue;
    const auto n = static_cast<std::uint32_t>(nal.size());
    // A unit of 300 bytes gets the prefix 00 00 01 2c.
    w[0] = static_cast<std::uint8_t>(n >> 24);
    w[1] = static_cast<std::uint8_t>(n >> 16);
    w[2] = static_cast<std::uint8_t>(n >> 8);
    w[3] = static_cast<std::uint8_t>(n);
    std::memcpy(w + 4, nal.data(), nal.size());
    w += 4 + nal.size();
  }
  return out;
}

}  // namespace corvane::platform::media
