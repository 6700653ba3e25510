#pragma once

// H.264 and HEVC encoder sessions on libavcodec (libx264, libx265) for the
// streamer. Each session encodes on an output thread of its own, so capture
// and encoding overlap, and answers every accepted frame exactly once there
// with length-prefixed NAL units, the keyframe flag and the parameter sets.
// FFmpeg headers stay inside the .cpp.
//
// Tuning for screens streamed live: real-time rate control with no
// lookahead, no B-frames and zero-latency tuning, so each frame's output
// comes out before the next frame goes in. The factory may be called from any
// queue; a session from one queue at a time (the streamer's capture queue).

#include <memory>
#include <string>

#include "platform/video_encoder.hpp"

namespace corvane::platform::media {

struct FfmpegEncoderTuning {
  // x264 preset. "veryfast" keeps High-profile tools (8x8 transforms, CABAC,
  // weighted prediction, two-pass sub-pixel refinement) and still encodes
  // 1080p screens above 60 frames a second on two cores; "superfast" gives
  // up most motion refinement for little speed on screen content.
  std::string h264Preset = "veryfast";
  // x265 is several times slower than x264 at equal presets; "ultrafast" is
  // the one that keeps 1080p real time on two cores.
  std::string hevcPreset = "ultrafast";
  // Encoder threads; 0: one per hardware thread, at most 4.
  int threads = 0;
};

class FfmpegVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  explicit FfmpegVideoEncoderFactory(FfmpegEncoderTuning tuning = {});

  // Null when the codec's encoder is not built into libavcodec, or for odd
  // or empty sizes.
  VideoEncoderPtr create(VideoCodec codec, int width, int height) override;

 private:
  FfmpegEncoderTuning tuning_;
};

}  // namespace corvane::platform::media
