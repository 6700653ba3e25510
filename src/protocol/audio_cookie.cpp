/*
 * Wraps an AAC configuration in nested descriptors, unwraps it again, and decodes its leading bit
 * fields. The builder works out the nested sizes from the inside out, then appends everything in
 * one forward pass. The parser walks the same nesting with a Reader that only moves forward, each
 * inner descriptor bounded by the end of the one around it. What it returns is the bare
 * configuration that parseAudioSpecificConfig expects. No state outlives a call.
 */
#include "protocol/audio_cookie.hpp"

#include <array>

namespace corvane::protocol {

namespace {

constexpr std::uint8_t kESDescrTag = 0x03;
constexpr std::uint8_t kDecoderConfigDescrTag = 0x04;
constexpr std::uint8_t kDecSpecificInfoTag = 0x05;
constexpr std::uint8_t kSLConfigDescrTag = 0x06;
constexpr std::uint8_t kObjectTypeMpeg4Audio = 0x40;
// streamType 5 (audio) in the top six bits, upStream 0, reserved bit 1.
constexpr std::uint8_t kAudioStreamType = (0x05 << 2) | 0x01;
// SLConfigDescriptor predefined 2: the MP4 file form.
constexpr std::uint8_t kSLPredefinedMp4 = 0x02;

// The position is the 4-bit sampling index, so the order is fixed: 3 gives 48000, 12 gives 7350.
// Indices 13 and 14 have no entry and are refused.
constexpr std::array<std::uint32_t, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                        22050, 16000, 12000, 11025, 8000,  7350};

// Spends four length bytes whatever the value, the first three with the continuation bit set, so a
// header is 5 bytes and sizes can be summed before writing. A length of 34 becomes 80 80 80 22 in
// hex.
void putTag(base::Bytes& out, std::uint8_t tag, std::size_t length) {
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 21) & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 14) & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 7) & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(length & 0x7f));
}

void put24(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  put24(out, v & 0xffffff);
}

// Reads descriptors inside [at, end): tag and length (one to four bytes of
// seven bits each).
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  std::size_t left() const { return bytes.size() - at; }

  // The next descriptor's tag and the end of its body (bounded by `end`).
  bool descriptor(std::size_t end, std::uint8_t* tag, std::size_t* bodyEnd) {
    if (at >= end) return false;
    *tag = bytes[at++];
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
      if (at >= end) return false;
      const std::uint8_t b = bytes[at++];
      // High group first: 81 00 in hex gives 128.
      length = (length << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
      // A fourth byte that still announces another is refused, which keeps the length below 2^28.
      if (i == 3) return false;
    }
    if (length > end - at) return false;
    *bodyEnd = at + length;
    return true;
  }
};

}  // namespace

base::Bytes makeAacCookie(std::span<const std::uint8_t> audioSpecificConfig, const AacCookieRates& rates) {
  if (audioSpecificConfig.size() > 255) return {};
  // dsi and sl count a whole descriptor with its 5-byte header, dcd and es a body alone. For a
  // 2-byte configuration: dsi 7, dcd 20, sl 6, es 3 + 25 + 6 = 34, and 39 bytes in all. The 13
  // covers two type bytes, a 3-byte buffer size and two 4-byte rates.
  const std::size_t dsi = 5 + audioSpecificConfig.size();
  const std::size_t dcd = 13 + dsi;
  const std::size_t sl = 5 + 1;
  const std::size_t es = 3 + (5 + dcd) + sl;
  base::Bytes out;
  out.reserve(5 + es);
  putTag(out, kESDescrTag, es);
  out.push_back(0);  // ES_ID
  out.push_back(0);
  out.push_back(0);  // no dependence, URL or OCR stream; priority 0
  putTag(out, kDecoderConfigDescrTag, dcd);
  out.push_back(kObjectTypeMpeg4Audio);
  out.push_back(kAudioStreamType);
  put24(out, rates.bufferSizeBytes & 0xffffff);
  put32(out, rates.maxBitRate);
  put32(out, rates.averageBitRate);
  putTag(out, kDecSpecificInfoTag, audioSpecificConfig.size());
  out.insert(out.end(), audioSpecificConfig.begin(), audioSpecificConfig.end());
  putTag(out, kSLConfigDescrTag, 1);
  out.push_back(kSLPredefinedMp4);
  return out;
}

std::optional<base::Bytes> audioSpecificConfigFromCookie(std::span<const std::uint8_t> cookie) {
  Reader r{cookie};
  std::uint8_t tag = 0;
  std::size_t esEnd = 0;
  if (!r.descriptor(cookie.size(), &tag, &esEnd) || tag != kESDescrTag) return std::nullopt;
  if (esEnd - r.at < 3) return std::nullopt;
  r.at += 2;  // ES_ID
  const std::uint8_t flags = cookie[r.at++];
  if (flags & 0x80) r.at += 2;  // dependsOn_ES_ID
  if (flags & 0x40) {           // URL
    if (r.at >= esEnd) return std::nullopt;
    r.at += 1 + cookie[r.at];
  }
  if (flags & 0x20) r.at += 2;  // OCR_ES_Id
  // The optional fields are skipped without a test of their own, so an overrun is caught here.
  if (r.at > esEnd) return std::nullopt;
  while (r.at < esEnd) {
    std::size_t end = 0;
    if (!r.descriptor(esEnd, &tag, &end)) return std::nullopt;
    if (tag != kDecoderConfigDescrTag) {
      r.at = end;
      continue;
    }
    if (end - r.at < 13 || cookie[r.at] != kObjectTypeMpeg4Audio) return std::nullopt;
    r.at += 13;
    while (r.at < end) {
      std::size_t inner = 0;
      if (!r.descriptor(end, &tag, &inner)) return std::nullopt;
      if (tag == kDecSpecificInfoTag) {
        // An empty body yields an empty configuration, not nullopt.
        return base::Bytes(cookie.begin() + static_cast<std::ptrdiff_t>(r.at),
                           cookie.begin() + static_cast<std::ptrdiff_t>(inner));
      }
      r.at = inner;
    }
    // The first decoder configuration decides; later siblings are not searched.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<AudioSpecificConfigInfo> parseAudioSpecificConfig(std::span<const std::uint8_t> config) {
  // Bit reader over the first bytes: objectType (5 bits, 31 escapes to 6
  // more), sampling index (4 bits, 15: 24-bit rate follows), channels (4).
  std::uint64_t bits = 0;
  std::size_t have = 0;
  // Eight bytes fill the accumulator and suffice: the longest path takes 5 + 6 + 4 + 24 + 4 = 43
  // bits.
  for (std::size_t i = 0; i < config.size() && i < 8; ++i) {
    bits = (bits << 8) | config[i];
    have += 8;
  }
  std::size_t used = 0;
  // Takes the next n bits from the top, or nothing when too few remain. For 12 10 in hex, takes of
  // 5, 4 and 4 give 2, 4 and 2: object type 2, 44100 Hz, channel configuration 2.
  auto take = [&](std::size_t n) -> std::optional<std::uint32_t> {
    if (used + n > have) return std::nullopt;
    used += n;
    return static_cast<std::uint32_t>((bits >> (have - used)) & ((1ull << n) - 1));
  };
  AudioSpecificConfigInfo info;
  auto type = take(5);
  if (!type) return std::nullopt;
  info.objectType = static_cast<int>(*type);
  if (info.objectType == 31) {
    auto extended = take(6);
    if (!extended) return std::nullopt;
    info.objectType = 32 + static_cast<int>(*extended);
  }
  auto index = take(4);
  if (!index) return std::nullopt;
  info.sampleRateIndex = static_cast<int>(*index);
  if (*index == 15) {
    auto rate = take(24);
    if (!rate) return std::nullopt;
    info.sampleRate = *rate;
  } else if (*index < kSampleRates.size()) {
    info.sampleRate = kSampleRates[*index];
  } else {
    return std::nullopt;
  }
  auto channels = take(4);
  if (!channels) return std::nullopt;
  info.channelConfiguration = static_cast<int>(*channels);
  return info;
}

}  // namespace corvane::protocol
