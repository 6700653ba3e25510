#pragma once

// Conversion of the encoders' Annex-B output (start-code separated NAL units,
// parameter sets repeated in front of every keyframe) into the form the
// stream carries: the frame's NAL units each preceded by a 4-byte big-endian
// length, and the parameter sets (VPS/SPS/PPS) taken out and kept apart.
// Pure functions; used on the encoder's thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::platform::media {

enum class NalCodec { h264, hevc };

// The NAL units of an Annex-B stream, without start codes or the zero bytes
// that may trail a unit before the next start code. Bytes before the first
// start code are ignored.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream);

struct ConvertedAccessUnit {
  // The frame's NAL units, 4-byte length prefixed; access unit delimiters and
  // parameter sets are not part of it.
  std::vector<std::uint8_t> sample;
  // Parameter sets found in the access unit, in stream order (VPS, SPS, PPS
  // for HEVC; SPS, PPS for H.264). Empty when the unit carried none.
  std::vector<std::vector<std::uint8_t>> parameterSets;
};

// Splits one encoded access unit. `sampleHeadroom` bytes are reserved
// (zeroed) in front of the sample so that a packet header can be written in
// place without another copy.
ConvertedAccessUnit convertAccessUnit(std::span<const std::uint8_t> annexB, NalCodec codec,
                                      std::size_t sampleHeadroom = 0);

bool isParameterSet(std::span<const std::uint8_t> nal, NalCodec codec);

}  // namespace corvane::platform::media
