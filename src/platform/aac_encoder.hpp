#pragma once

// An AAC-LC encoder as the audio encoder drives it: built for one PCM input
// layout, one channel count and one sample rate; fed blocks of exactly
// kAacFramesPerPacket frames; answers each block with at most one raw AAC
// access unit (no ADTS header). Its magic cookie is what a phone's decoder is
// configured with: an MPEG-4 ES_Descriptor carrying the AudioSpecificConfig
// (protocol/audio_cookie). Real implementation: FFmpeg's AAC encoder
// (platform/linux/media); fake: platform/fake/fake_aac_encoder.
//
// One encoder is used from one queue at a time (the streamer's audio queue);
// the factory may be called from any queue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"

namespace corvane::platform {

inline constexpr std::int64_t kAacFramesPerPacket = 1024;

enum class PcmSampleFormat { float32, int16 };

// The layout of the PCM an encoder is fed. Interleaved PCM has one buffer
// holding every channel; planar PCM has one buffer per channel.
struct PcmFormat {
  double sampleRate = 48000;
  int channelCount = 2;
  PcmSampleFormat sampleFormat = PcmSampleFormat::float32;
  bool interleaved = true;

  std::size_t bytesPerSample() const { return sampleFormat == PcmSampleFormat::int16 ? 2 : 4; }
  // Bytes of one frame in one buffer.
  std::size_t bytesPerFrame() const {
    return interleaved ? bytesPerSample() * static_cast<std::size_t>(channelCount > 0 ? channelCount : 0)
                       : bytesPerSample();
  }
  std::size_t bufferCount() const { return interleaved ? 1 : static_cast<std::size_t>(channelCount > 0 ? channelCount : 0); }
  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

struct AacEncoderSettings {
  PcmFormat input;
  int channelCount = 2;       // of the AAC stream: 1 or 2
  double sampleRate = 48000;  // of the AAC stream (the input's)
  std::int64_t bitRate = 128000;
  friend bool operator==(const AacEncoderSettings&, const AacEncoderSettings&) = default;
};

class AacEncoder {
 public:
  virtual ~AacEncoder() = default;

  virtual std::int64_t bitRate() const = 0;
  // Changes the bitrate of the running encoder; the stream's configuration
  // (and so the cookie the phone has) stays valid.
  virtual void setBitRate(std::int64_t bitRate) = 0;

  // Empty when the encoder has none.
  virtual base::Bytes magicCookie() const = 0;
  virtual std::size_t maximumOutputPacketSize() const = 0;

  // Encodes one block of kAacFramesPerPacket frames, given as one span per
  // buffer of the input layout. Appends the packet it produced (at most
  // `capacity` bytes) to `out`; appends nothing when the encoder has no packet
  // for this block. Returns 0 on success, non-zero on failure.
  virtual int encode(std::span<const std::span<const std::uint8_t>> buffers, std::size_t capacity,
                     base::Bytes& out) = 0;
};

class AacEncoderFactory {
 public:
  virtual ~AacEncoderFactory() = default;
  // Null when no encoder can be made for these settings.
  virtual std::unique_ptr<AacEncoder> create(const AacEncoderSettings& settings) = 0;
};

}  // namespace corvane::platform
