#pragma once

// ScreenStreamer: turns one display into the binary video packets of one
// phone's video session; the real VideoStream. It captures the display (platform::ScreenCapture),
// encodes every new frame as H.264/HEVC (platform::VideoEncoder) or JPEG
// (platform::JpegEncoder) and hands each packet to `onPacket`, which the
// session forwards to its channel. It also re-encodes a still picture so that
// it sharpens (refinement), answers keyframe requests, applies new settings
// and a viewport to the running stream, and adapts the bitrate to what the
// channel can carry, reporting StreamStats once a second.
//
// Queues:
//  - main queue: construction, start (and the whole start sequence), update,
//    applyRegion, stop, stopAndWait; onStreamStarted, and onError from the
//    start sequence;
//  - "pallimo.capture": frames, encoder, refinement, keyframe requests, the
//    bitrate tick; onStats and JPEG packets;
//  - the encoder's output thread: kind 3/4/5 packets;
//  - "pallimo.audio-capture": system audio (platform::AudioCapture, only
//    while streamAudio is on) and its AudioEncoder; kind 6/7 packets;
//  - a platform thread: onError when capture stops by itself.
// The receiver of onPacket must accept concurrent calls.
//
// Lifetime: owned by a session through a shared_ptr (create()). A stopped
// streamer is never restarted. After stop no callback runs. Destruction
// cancels every pending piece of work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "platform/geometry.hpp"
#include "platform/audio_capture.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/screen_capture.hpp"
#include "platform/video_encoder.hpp"
#include "protocol/messages.hpp"
#include "streaming/audio/audio_encoder.hpp"
#include "streaming/bitrate_controller.hpp"
#include "streaming/encoded_size.hpp"
#include "streaming/stop_job.hpp"
#include "streaming/video_stream.hpp"

namespace corvane::platform {
struct Environment;
class JpegEncoder;
class AacEncoderFactory;
}  // namespace corvane::platform

namespace corvane::streaming {

// What a streamer needs from the platform. A missing video encoder factory
// makes every stream a JPEG stream; a missing capture service makes start fail.
// Make it once per capture service and share it between streamers: its stop
// jobs order the streams of that service.
struct StreamerServices {
  base::Runtime* runtime = nullptr;
  std::shared_ptr<platform::ScreenCapture> screenCapture;
  std::shared_ptr<platform::VideoEncoderFactory> videoEncoders;
  std::shared_ptr<platform::JpegEncoder> jpegEncoder;
  std::shared_ptr<StopJobs> stopJobs = std::make_shared<StopJobs>();
  // System audio; without them a stream has no sound.
  std::shared_ptr<platform::AudioCapture> audioCapture;
  std::shared_ptr<platform::AacEncoderFactory> aacEncoders;

  static StreamerServices from(const platform::Environment& environment);
};

class ScreenStreamer final : public VideoStream, public std::enable_shared_from_this<ScreenStreamer> {
  struct ConstructionToken {
    explicit ConstructionToken() = default;
  };

 public:
  using PacketCompletion = StreamCallbacks::PacketCompletion;
  using PacketHandler = StreamCallbacks::PacketHandler;

  static std::shared_ptr<ScreenStreamer> create(protocol::StreamSettings settings, StreamerServices services);
  ~ScreenStreamer() override;

  ScreenStreamer(const ScreenStreamer&) = delete;
  ScreenStreamer& operator=(const ScreenStreamer&) = delete;

  // Runs the start sequence as a task on the main queue; returns at once.
  // The callbacks are kept until stop.
  void start(StreamCallbacks callbacks) override;

  // Applies new settings to the running stream. The completion (main queue)
  // gets false when that cannot be done in place: the streamer is stopped or
  // not running yet, the display or codec differs, or capture refused the new
  // configuration (then nothing changed).
  void update(protocol::StreamSettings settings, std::function<void(bool applied)> completion) override;

  // Narrows capture to `region` (normalised to the display, origin top-left)
  // or, with nullopt, returns to the whole display. Ignored for JPEG streams,
  // stopped streamers and before capture runs. `completion` (main queue, may
  // be empty) runs when the change took effect or was refused.
  void applyRegion(std::optional<platform::Rect> region, std::function<void()> completion);
  void applyRegion(std::optional<platform::Rect> region) override { applyRegion(region, {}); }

  // Asks for a keyframe as soon as possible; at most one per 0.3 s is honoured.
  void requestKeyframe() override;

  // Stops everything without waiting; no callback runs afterwards.
  void stop() override;

  // Like stop(), and `completion` (main queue) runs once capture has stopped
  // and the capture and audio queues have finished their clean-up.
  void stopAndWait(std::function<void()> completion) override;

  // Only through create(): the streamer hands out weak references to itself.
  ScreenStreamer(ConstructionToken, protocol::StreamSettings settings, StreamerServices services);

 private:
  using Callbacks = StreamCallbacks;

  // Shared between the capture queue, the main queue and the encoder's
  // output thread; every access takes stateLock_ for a few field accesses.
  struct State {
    bool stopped = false;
    int encodedWidth = 0;
    int encodedHeight = 0;
    bool useHEVC = false;
    int inFlightCount = 0;
    bool needsKeyframe = true;
    std::int64_t abrDropped = 0;
    std::int64_t abrSent = 0;
    double lastKeyframeRequest = 0;
    std::optional<base::Bytes> lastConfigPacket;
    std::optional<double> firstPTS;
    double jpegQuality = 0;
    std::shared_ptr<const Callbacks> callbacks;  // none before start and after stop
  };

  struct LastFrame {
    platform::PixelBufferPtr buffer;
    double pts = 0;
    std::optional<platform::Rect> region;
  };

  // What an encode carries to its output, captured at encode time.
  struct EncodeContext {
    bool useHEVC = false;
    std::optional<platform::Rect> region;
    int width = 0;
    int height = 0;
    std::uint64_t timestampMs = 0;
  };

  struct StartTask {
    std::atomic<bool> cancelled{false};
  };
  using StartTaskPtr = std::shared_ptr<StartTask>;

  // Start sequence (main queue).
  void runStart(const StartTaskPtr& task);
  void queryShareableContent(const StartTaskPtr& task);
  void continueStart(const StartTaskPtr& task, platform::ShareableContentResult content);
  void finishStart(const StartTaskPtr& task, const platform::CaptureStreamPtr& stream,
                   const std::optional<platform::CaptureError>& error);
  void failStart(const StartTaskPtr& task, const platform::CaptureError& error);
  bool isCancelled(const StartTaskPtr& task) const;

  // Update and viewport, back on the main queue once capture took the new
  // configuration.
  bool finishUpdate(const protocol::StreamSettings& settings, EncodedSize size, std::uint64_t generation,
                    const std::optional<platform::CaptureError>& error);
  void finishRegion(EncodedSize size, const protocol::StreamSettings& settings, std::uint64_t generation,
                    const std::optional<platform::CaptureError>& error);
  // A capture configuration numbered for the frames taken under it.
  platform::CaptureConfiguration nextCaptureConfiguration(const protocol::StreamSettings& settings, EncodedSize size,
                                                          platform::PixelFormat format,
                                                          std::optional<platform::Rect> sourceRect);

  // Stop (main queue).
  std::shared_ptr<StopJob> stopCommon();
  std::shared_ptr<StopJob> startStopJob(platform::CaptureStreamPtr stream);

  // Capture queue.
  void handleScreenFrame(const platform::ScreenFrame& frame);
  // `replacePending`: only in the place of a frame still waiting in the
  // encoder (see VideoEncoder::replacePending).
  void encodeFrame(const platform::PixelBufferPtr& buffer, double pts, bool force,
                   const std::optional<platform::Rect>& region, std::uint64_t timestampMs,
                   bool replacePending = false);
  void sendJPEGFrame(const platform::PixelBuffer& buffer);
  void scheduleRefine(int step, bool immediate);
  void refineStep(int step);
  void handleKeyframeRequest();
  bool setupEncoder(EncodedSize size, const protocol::StreamSettings& settings);
  void tearDownEncoder();
  void startAdaptiveBitrate(std::int64_t initialBitrate);
  void abrTick();
  void applyViewport(std::uint64_t generation, bool sizeChanged, EncodedSize size,
                     const protocol::StreamSettings& settings);
  // The part of the display a frame shows, as fractions of it (nullopt: all).
  std::optional<platform::Rect> regionOf(const platform::ScreenFrame& frame) const;

  // Audio queue. Capture runs only while audio is wanted; its slices go to
  // the audio encoder. audioCleanUp's completion runs once capture stopped.
  void handleAudioSlice(const platform::AudioSlice& slice);
  void setAudioWanted(bool wanted, std::int64_t bitrateKbps);
  void handleAudioEnded(std::uint64_t generation);
  void audioCleanUp(std::function<void()> completion);

  // Encoder output thread.
  void handleEncodedFrame(const platform::EncodedOutput& output, const EncodeContext& context);

  // Platform thread.
  void handleCaptureStopped(const platform::CaptureError& error);

  // Any queue.
  std::shared_ptr<const Callbacks> callbacks() const;
  bool isStopped() const;
  void releaseInFlight(bool forceKeyframe);
  PacketCompletion inFlightCompletion();
  platform::CaptureHandlers makeCaptureHandlers();

  const StreamerServices services_;
  const base::QueuePtr mainQueue_;
  const base::QueuePtr captureQueue_;
  const base::QueuePtr audioQueue_;
  const bool wantsHEVC_;

  // Main queue.
  protocol::StreamSettings settings_;
  platform::CaptureStreamPtr stream_;
  StartTaskPtr startTask_;
  std::int64_t displayPixelWidth_ = 2560;
  double displayAspectRatio_ = 1.6;
  double displayPointWidth_ = 1.0;
  double displayPointHeight_ = 1.0;

  // Whether frames go to a video encoder (H.264 or HEVC) rather than JPEG.
  // Set on the main queue before capture starts, read everywhere afterwards.
  std::atomic<bool> usesVideoEncoder_;
  // Main queue: the number of the last capture configuration made.
  std::uint64_t configurationGeneration_ = 0;

  // Capture queue (and the main queue before capture starts).
  std::optional<LastFrame> lastFrame_;
  // Frames name the capture configuration they were taken under; those of a
  // configuration older than the last one applied here show an area or size
  // that is gone. Frames of a newer one (its completion still on the way to
  // the main queue) already show the new area, which they say themselves.
  std::uint64_t appliedGeneration_ = 0;
  EncodedSize encoderSize_{};
  base::WorkItem refineWork_;
  std::int64_t refinePTSOffsetMs_ = 0;
  platform::VideoEncoderPtr compressionSession_;
  BitrateController abr_;
  base::TimerHandle abrTimer_;

  // Audio queue.
  bool audioWanted_ = false;
  std::int64_t audioBitrateKbps_ = 128;
  std::unique_ptr<AudioEncoder> audioEncoder_;
  bool audioCaptureRunning_ = false;
  // Tells the start and end of one capture run from those of a later one.
  std::uint64_t audioGeneration_ = 0;

  mutable std::mutex stateLock_;
  State state_;
};

}  // namespace corvane::streaming
