#pragma once

// Video encoders for tests. The factory records every creation attempt and
// can refuse a codec or all of them. An encoder records its properties,
// bitrate changes and every submitted frame; the test completes frames when
// it wants (the output "thread" is the test), or lets the encoder complete
// each frame on a queue of the manual runtime by setting `autoCompleteQueue`.
// Outputs look like a real low-delay encoder's: the first frame and every
// forced frame are keyframes carrying the parameter sets; the sample is
// length-prefixed NAL units whose body names the frame's index.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "platform/video_encoder.hpp"

namespace corvane::platform::fake {

class FakeVideoEncoder final : public VideoEncoder, public std::enable_shared_from_this<FakeVideoEncoder> {
 public:
  FakeVideoEncoder(VideoCodec codec, int width, int height, base::QueuePtr autoCompleteQueue);

  struct Frame {
    PixelBufferPtr buffer;
    double presentationTime = 0;
    bool forceKeyframe = false;
    EncodeOutputHandler handler;
    bool completed = false;
    std::optional<std::size_t> replacedBy;
  };

  const VideoCodec codec;
  const int width;
  const int height;

  std::vector<VideoEncoderProperties> propertySets;
  bool prepared = false;
  std::vector<std::pair<std::int64_t, DataRateLimit>> bitrateChanges;
  std::vector<Frame> frames;  // every accepted frame, in submission order
  bool invalidated = false;

  // Scripting.
  int encodeStatus = 0;  // non-zero: encode() refuses frames with it
  // The parameter sets reported with keyframes (defaults: two sets for
  // H.264, three for HEVC).
  std::vector<base::Bytes> parameterSets;
  base::QueuePtr autoCompleteQueue;

  std::size_t pendingCount() const;

  // Completes the oldest pending frame as the encoder would; false when none
  // is pending.
  bool completeNext();
  // Completes the oldest pending frame with a scripted output.
  bool completeNextWith(const EncodedOutput& output);
  bool failNext(int status = -1);
  bool dropNext();
  void completeAll();

  // The sample bytes the fake produces for frame `index`.
  static base::Bytes sampleFor(std::size_t index, bool keyframe);

  void setProperties(const VideoEncoderProperties& properties) override;
  void prepareToEncodeFrames() override { prepared = true; }
  int encode(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
             EncodeOutputHandler handler) override;
  // Replaces the newest pending frame when `replaces` is set (a real
  // encoder replaces only frames it has not started; here every pending
  // frame counts as waiting). The replaced frame stays in `frames`,
  // completed, with `replacedBy` naming its successor's index.
  int replacePending(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                     EncodeOutputHandler handler) override;
  bool replaces = false;
  void setBitrate(std::int64_t averageBitRate, DataRateLimit limit) override;
  void invalidate() override;

 private:
  std::optional<std::size_t> oldestPending();
  void finish(std::size_t index, const EncodedOutput& output);
  void completeAsEncoder(std::size_t index);
  bool keyframeEmitted_ = false;
  std::size_t firstPending_ = 0;
};

class FakeVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  std::set<VideoCodec> unavailable;  // creation fails for these codecs
  base::QueuePtr autoCompleteQueue;  // handed to every new encoder

  struct Attempt {
    VideoCodec codec;
    int width;
    int height;
  };
  std::vector<Attempt> attempts;
  std::vector<std::shared_ptr<FakeVideoEncoder>> created;
  std::shared_ptr<FakeVideoEncoder> last() const { return created.empty() ? nullptr : created.back(); }

  VideoEncoderPtr create(VideoCodec codec, int width, int height) override;
};

}  // namespace corvane::platform::fake
