#pragma once

// AAC-LC encoders on FFmpeg's native AAC encoder, for the streamer's audio.
// The captured PCM (any of the platform's layouts, any channel count) is
// brought to planar float with the stream's 1 or 2 channels by libswresample
// (a six-channel capture is downmixed with its standard matrix), then encoded
// 1024 frames at a time. The encoder needs one block of look-ahead, so each
// encoder is primed with one silent block when it opens: every block then
// gives one packet, the first being the codec's priming packet. The cookie
// is the ES_Descriptor around the encoder's AudioSpecificConfig
// (protocol/audio_cookie). FFmpeg headers stay inside the .cpp.
//
// An encoder is used from one queue at a time (the streamer's audio queue).

#include <memory>

#include "platform/aac_encoder.hpp"

namespace corvane::platform::media {

class FfmpegAacEncoderFactory final : public AacEncoderFactory {
 public:
  std::unique_ptr<AacEncoder> create(const AacEncoderSettings& settings) override;
};

}  // namespace corvane::platform::media
