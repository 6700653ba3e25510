#pragma once

// A real-time H.264/HEVC encoder session, as the streamer drives it: created
// for one codec and size, configured once, fed pixel buffers, and answering
// every accepted frame exactly once on its own output thread. Real
// implementation: libavcodec with libx264/libx265 (hardware encoders where
// present) in platform/linux; fake: platform/fake/fake_video_encoder.
//
// The streamer calls a session from its capture queue (and from the main
// thread before capture starts); the factory may be called from any queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/pixel_buffer.hpp"

namespace corvane::platform {

enum class VideoCodec { h264, hevc };

// A hard cap: at most `bytes` within any window of `seconds`.
struct DataRateLimit {
  std::int64_t bytes = 0;
  double seconds = 1.0;
  friend bool operator==(const DataRateLimit&, const DataRateLimit&) = default;
};

// Applied in one call, in field order.
struct VideoEncoderProperties {
  bool realTime = true;
  // H.264: High profile; HEVC: Main profile. The level is the encoder's choice.
  enum class Profile { h264High, hevcMain };
  Profile profile = Profile::h264High;
  bool allowFrameReordering = false;  // false: no B-frames
  int maxFrameDelayCount = 0;         // 0: every frame is output before the next is taken
  int maxKeyFrameInterval = 60;       // frames
  double maxKeyFrameIntervalDuration = 3.0;  // seconds
  int expectedFrameRate = 30;
  std::int64_t averageBitRate = 0;  // bits per second
  DataRateLimit dataRateLimit;
  bool prioritizeEncodingSpeedOverQuality = false;
  // BT.709 primaries, transfer function and matrix in the stream's colour
  // metadata (the capture delivers BT.709 video-range NV12).
  bool bt709 = true;
  friend bool operator==(const VideoEncoderProperties&, const VideoEncoderProperties&) = default;
};

// One encoded sample. Spans are valid only during the output handler.
struct EncodedSample {
  // A sync sample (a keyframe the decoder can start from).
  bool keyframe = false;
  // The parameter sets of the session's format, in order (H.264: SPS, PPS;
  // HEVC: VPS, SPS, PPS...). Provided at least with every keyframe; an empty
  // span stands for a set that could not be read.
  std::vector<std::span<const std::uint8_t>> parameterSets;
  // The sample's NAL units, each preceded by its 4-byte big-endian length
  // (no start codes). Empty when the bytes cannot be read.
  std::span<const std::uint8_t> data;
};

struct EncodedOutput {
  int status = 0;              // 0: success
  bool frameDropped = false;   // the encoder dropped the frame
  // With frameDropped: a newer frame took this one's place before encoding
  // began (replacePending). Nothing was encoded, so the stream needs no
  // keyframe to recover from it.
  bool replaced = false;
  std::optional<EncodedSample> sample;  // none on failure or drop
};

using EncodeOutputHandler = std::function<void(const EncodedOutput&)>;

class VideoEncoder {
 public:
  // Destruction invalidates the session (see invalidate).
  virtual ~VideoEncoder() = default;

  virtual void setProperties(const VideoEncoderProperties& properties) = 0;
  virtual void prepareToEncodeFrames() = 0;

  // Submits one frame at `presentationTime` (seconds, host media clock).
  // Returns 0 when the frame was accepted; then `handler` runs exactly once
  // later on the encoder's output thread. A non-zero status means the handler
  // never runs.
  virtual int encode(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                     EncodeOutputHandler handler) = 0;

  // Puts `frame` in the place of the newest accepted frame that the encoder
  // has not started yet, for a caller that prefers a fresher picture to an
  // older one waiting behind a busy encoder. The replaced frame is answered
  // at once, from within this call, with frameDropped and replaced set; the
  // new frame inherits its keyframe request, and `handler` runs later as
  // for encode(). Returns non-zero, and never runs `handler`, when no frame
  // is waiting (or the session cannot replace frames).
  virtual int replacePending(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                             EncodeOutputHandler handler) {
    (void)frame;
    (void)presentationTime;
    (void)forceKeyframe;
    (void)handler;
    return -1;
  }

  // Changes the bitrate of a running session; forces no keyframe.
  virtual void setBitrate(std::int64_t averageBitRate, DataRateLimit limit) = 0;

  // Ends the session. Frames still pending get their handler with a non-zero
  // status (so their consumers can release what they counted), and nothing
  // is accepted afterwards. Safe to call more than once, from any thread,
  // including from inside an output handler.
  virtual void invalidate() = 0;
};

using VideoEncoderPtr = std::shared_ptr<VideoEncoder>;

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;

  // A session for `codec` at width x height (even sizes), preferring a
  // hardware encoder; null when none can be created.
  virtual VideoEncoderPtr create(VideoCodec codec, int width, int height) = 0;
};

}  // namespace corvane::platform
