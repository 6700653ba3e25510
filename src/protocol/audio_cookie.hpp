#pragma once

// The magic cookie of the AAC stream (kind 6 packets): an MPEG-4
// ES_Descriptor (ISO/IEC 14496-1) with its DecoderConfigDescriptor (MPEG-4
// audio, audio stream) and, inside it, the AudioSpecificConfig, followed by
// an SLConfigDescriptor. That is the form a phone's AAC decoder takes as its
// magic cookie (the body of an MP4 'esds' box), not the bare
// AudioSpecificConfig. Descriptor lengths use the four-byte form. Pure
// functions, any queue; the parsers take bytes from the network and check
// every length.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace corvane::protocol {

struct AacCookieRates {
  std::uint32_t bufferSizeBytes = 0;  // decoder buffer size (largest access unit)
  std::uint32_t maxBitRate = 0;
  std::uint32_t averageBitRate = 0;
};

// The cookie around `audioSpecificConfig` (at most 255 bytes; empty cookie
// beyond that).
base::Bytes makeAacCookie(std::span<const std::uint8_t> audioSpecificConfig, const AacCookieRates& rates);

// The AudioSpecificConfig inside an ES_Descriptor; nothing when the bytes are
// not one or carry none.
std::optional<base::Bytes> audioSpecificConfigFromCookie(std::span<const std::uint8_t> cookie);

// The fields of an AudioSpecificConfig that an ADTS header or an MP4 sample
// entry needs.
struct AudioSpecificConfigInfo {
  int objectType = 0;           // 2: AAC-LC
  int sampleRateIndex = 0;      // 15: explicit rate
  std::uint32_t sampleRate = 0;
  int channelConfiguration = 0;
};
std::optional<AudioSpecificConfigInfo> parseAudioSpecificConfig(std::span<const std::uint8_t> config);

}  // namespace corvane::protocol
