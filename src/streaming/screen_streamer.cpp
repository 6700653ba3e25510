/*
 * Runs one screen stream from capture to outgoing packets. Start, stop and settings changes are
 * sequenced on the main queue, while frames, refinement and bitrate ticks run on the capture queue
 * and sound on the audio queue. A captured frame takes an in-flight slot, passes through the video
 * or JPEG encoder and leaves through onPacket, whose completion gives the slot back. What several
 * threads share, such as the slot count, the keyframe flag and the callbacks, sits in state_ under
 * stateLock_. Queued work mostly holds the streamer weakly, so it lapses when the streamer is
 * gone; stopAndWait holds it strongly.
 */
#include "streaming/screen_streamer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/weak.hpp"
#include "platform/environment.hpp"
#include "platform/jpeg_encoder.hpp"
#include "protocol/packet_kind.hpp"
#include "streaming/refine_schedule.hpp"
#include "streaming/stop_job.hpp"
#include "streaming/stream_parameters.hpp"
#include "streaming/video_packets.hpp"

namespace corvane::streaming {

namespace {

constexpr char kNoCaptureService[] = "screen capture is not available";

// Frames admitted and not yet finished by the channel. A third frame is
// dropped at capture time instead of queuing, which keeps latency bounded
// when the network is slower than the capture.
constexpr int kMaxInFlight = 2;
constexpr double kKeyframeRequestInterval = 0.3;
// A viewport is encoded at least this wide, so a small region is scaled up
// by the capture instead of arriving as a postage stamp.
constexpr std::int64_t kMinRegionPixelWidth = 320;
constexpr std::int64_t kDefaultAudioBitrateKbps = 128;

constexpr std::uint8_t kind(protocol::PacketKind k) { return static_cast<std::uint8_t>(k); }

// applyRegion needs this check because std::clamp lets NaN through, and converting NaN to an
// integer is undefined behaviour.
bool isFiniteRect(const platform::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

// Each call makes a new StopJobs, so stops and starts are put in order only among streamers that
// share the same one.
StreamerServices StreamerServices::from(const platform::Environment& environment) {
  const auto& capture = environment.capture;
  return {environment.runtime, capture.screenCapture, capture.videoEncoders, capture.jpegEncoder,
          std::make_shared<StopJobs>(), capture.audioCapture, capture.aacEncoders};
}

// The streamer has to live in a shared_ptr, since its queued work reaches it through
// weak_from_this().
std::shared_ptr<ScreenStreamer> ScreenStreamer::create(protocol::StreamSettings settings,
                                                       StreamerServices services) {
  return std::make_shared<ScreenStreamer>(ConstructionToken{}, std::move(settings), std::move(services));
}

// Members are initialised in declaration order, and usesVideoEncoder_ reads settings_, so
// settings_ must stay declared before it. A missing codec is not JPEG and therefore starts as
// video.
ScreenStreamer::ScreenStreamer(ConstructionToken, protocol::StreamSettings settings, StreamerServices services)
    : services_(std::move(services)),
      mainQueue_(services_.runtime->mainQueue()),
      captureQueue_(services_.runtime->makeQueue("pallimo.capture")),
      audioQueue_(services_.runtime->makeQueue("pallimo.audio-capture")),
      wantsHEVC_(settings.codec == protocol::StreamCodec::hevc),
      settings_(std::move(settings)),
      usesVideoEncoder_(settings_.codec != protocol::StreamCodec::jpeg) {
  state_.jpegQuality = settings_.quality;
}

// Weak references no longer lock at this point, so clean-up posted to the queues would do nothing.
// Timers, encoder and audio capture are therefore ended directly.
ScreenStreamer::~ScreenStreamer() {
  if (startTask_) startTask_->cancelled = true;
  abrTimer_.cancel();
  refineWork_.cancel();
  if (compressionSession_) compressionSession_->invalidate();
  if (audioCaptureRunning_ && services_.audioCapture) services_.audioCapture->stop({});
}

// ---------------------------------------------------------------------------
// Shared helpers

std::shared_ptr<const ScreenStreamer::Callbacks> ScreenStreamer::callbacks() const {
  // Callers get a shared snapshot and invoke it after the lock is released, so a callback may call
  // back into the streamer without deadlock. A snapshot taken just before a stop can still be used
  // once the stop has begun.
  std::lock_guard lock(stateLock_);
  return state_.callbacks;
}

bool ScreenStreamer::isStopped() const {
  std::lock_guard lock(stateLock_);
  return state_.stopped;
}

// Gives back one slot. forceKeyframe is for a frame that was lost at or after encoding: later
// frames may be predicted from it, so the next one has to stand alone. The count is held at 0,
// because a negative value would admit more than kMaxInFlight frames.
void ScreenStreamer::releaseInFlight(bool forceKeyframe) {
  std::lock_guard lock(stateLock_);
  state_.inFlightCount = std::max(state_.inFlightCount - 1, 0);
  if (forceKeyframe) state_.needsKeyframe = true;
}

// The channel may run this on any thread, since it touches nothing but locked state; after the
// streamer is destroyed it does nothing.
ScreenStreamer::PacketCompletion ScreenStreamer::inFlightCompletion() {
  return base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.releaseInFlight(false); });
}

platform::CaptureHandlers ScreenStreamer::makeCaptureHandlers() {
  auto weak = weak_from_this();
  platform::CaptureHandlers handlers;
  handlers.onScreenFrame = base::weakCallback(
      weak, [](ScreenStreamer& self, platform::ScreenFrame frame) { self.handleScreenFrame(frame); });
  handlers.onStopped = base::weakCallback(
      weak, [](ScreenStreamer& self, platform::CaptureError error) { self.handleCaptureStopped(error); });
  return handlers;
}

bool ScreenStreamer::isCancelled(const StartTaskPtr& task) const { return task->cancelled || isStopped(); }

// ---------------------------------------------------------------------------
// Start sequence (main queue)

void ScreenStreamer::start(StreamCallbacks callbacks) {
  auto snapshot = std::make_shared<const Callbacks>(std::move(callbacks));
  {
    std::lock_guard lock(stateLock_);
    if (state_.stopped) return;  // a stopped streamer is never restarted
    state_.callbacks = std::move(snapshot);
  }
  // An earlier start is not interrupted. Its own task object is marked, and it drops out when it
  // next looks at the flag.
  if (startTask_) startTask_->cancelled = true;
  auto task = std::make_shared<StartTask>();
  startTask_ = task;
  mainQueue_->async(base::weakCallback(weak_from_this(), [task](ScreenStreamer& self) { self.runStart(task); }));
}

void ScreenStreamer::runStart(const StartTaskPtr& task) {
  // Never overlap the stop of an earlier stream.
  auto pending = services_.stopJobs->pending();
  auto proceed =
      base::weakCallback(weak_from_this(), [task](ScreenStreamer& self) { self.queryShareableContent(task); });
  if (pending && !pending->isFinished()) {
    pending->whenFinished(std::move(proceed));
  } else {
    proceed();
  }
}

void ScreenStreamer::queryShareableContent(const StartTaskPtr& task) {
  if (isCancelled(task)) return;
  if (!services_.screenCapture) {
    failStart(task, {platform::CaptureError::Kind::failed, kNoCaptureService});
    return;
  }
  services_.screenCapture->getShareableContent(
      [weak = weak_from_this(), task, main = mainQueue_](platform::ShareableContentResult content) mutable {
        // Back on the main queue, so the rest of the start is ordered with stop(), update() and
        // newer starts, which work on the same members.
        main->async([weak, task, content = std::move(content)]() mutable {
          if (auto self = weak.lock()) self->continueStart(task, std::move(content));
        });
      });
}

void ScreenStreamer::continueStart(const StartTaskPtr& task, platform::ShareableContentResult content) {
  // An error goes to failStart before the cancellation check, because failStart itself decides
  // whether a cancelled start still has an encoder to tear down.
  if (const auto* error = std::get_if<platform::CaptureError>(&content)) {
    failStart(task, *error);
    return;
  }
  if (isCancelled(task)) return;

  const auto& displays = std::get<std::vector<platform::CaptureDisplay>>(content);
  if (displays.empty()) {
    if (auto cb = callbacks(); cb && cb->onError) cb->onError({StreamError::Kind::noDisplay, {}, false});
    return;
  }
  const std::uint32_t mainID = services_.screenCapture->mainDisplayID();
  const std::uint32_t wanted = settings_.displayID.value_or(mainID);
  auto withID = [&](std::uint32_t id) {
    return std::find_if(displays.begin(), displays.end(), [id](const auto& d) { return d.id == id; });
  };
  // Falls back from the wanted display to the main one and then to the first listed. With 7 wanted
  // but unplugged and 1 as main, display 1 is streamed; the stream goes on rather than failing.
  auto chosen = withID(wanted);
  if (chosen == displays.end()) chosen = withID(mainID);
  if (chosen == displays.end()) chosen = displays.begin();
  const platform::CaptureDisplay display = *chosen;

  // Without a known pixel width, two pixels per point are assumed: 1440 points give 2880 pixels.
  // The clamp keeps the conversion to an integer in range.
  const double fallbackPixelWidth = std::clamp(2 * display.width, 0.0, 1e9);
  displayPixelWidth_ = display.pixelWidth.value_or(static_cast<std::int64_t>(fallbackPixelWidth));
  // Height over width, so 1440 x 900 points give 0.625; with a maxWidth of 1280 the encoded size
  // becomes 1280 x 800. The lower bound of 1 prevents a division by zero.
  displayAspectRatio_ = display.height / std::max(display.width, 1.0);
  displayPointWidth_ = display.width;
  displayPointHeight_ = display.height;

  const EncodedSize size = encodedSize(settings_.maxWidth, displayPixelWidth_, displayAspectRatio_);
  {
    std::lock_guard lock(stateLock_);
    state_.encodedWidth = size.width;
    state_.encodedHeight = size.height;
  }

  auto format = platform::PixelFormat::bgra;
  if (usesVideoEncoder_) {
    // This runs on the main queue before this start's capture exists, so none of its frames can
    // meet a half-built encoder. Later rebuilds go through the capture queue instead. The pixel
    // format has to follow the result, which is why the encoder comes before the stream.
    if (setupEncoder(size, settings_)) {
      format = platform::PixelFormat::nv12;
    } else {
      usesVideoEncoder_ = false;  // no encoder at all: this stream quietly becomes a JPEG stream
    }
  }

  auto made = services_.screenCapture->makeStream(display, nextCaptureConfiguration(settings_, size, format, std::nullopt),
                                                  makeCaptureHandlers(), captureQueue_);
  if (const auto* error = std::get_if<platform::CaptureError>(&made)) {
    failStart(task, *error);
    return;
  }
  auto stream = std::get<platform::CaptureStreamPtr>(std::move(made));

  if (settings_.streamAudio.value_or(false)) {
    const auto kbps = settings_.audioBitrateKbps.value_or(kDefaultAudioBitrateKbps);
    audioQueue_->async([weak = weak_from_this(), kbps] {
      if (auto self = weak.lock(); self && !self->isStopped()) self->setAudioWanted(true, kbps);
    });
  }

  // Until finishStart stores it in stream_, the stream is owned by this completion. A stop() in
  // between finds no stream_ to stop, so finishStart has to take care of it.
  stream->start([weak = weak_from_this(), task, stream, main = mainQueue_](std::optional<platform::CaptureError> error) {
    main->async([weak, task, stream, error] {
      // Without the streamer the stream is simply released, which stops it.
      if (auto self = weak.lock()) self->finishStart(task, stream, error);
    });
  });
}

void ScreenStreamer::finishStart(const StartTaskPtr& task, const platform::CaptureStreamPtr& stream,
                                 const std::optional<platform::CaptureError>& error) {
  if (error) {
    failStart(task, *error);
    return;
  }
  // Tested before task->cancelled because a stop sets both flags. A stopped streamer must also
  // give up its encoder, whereas a superseded start must leave the encoder to its successor.
  if (isStopped()) {
    // Stopped while capture was starting: stop it now that it can be stopped.
    startStopJob(stream);
    captureQueue_->async(base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.tearDownEncoder(); }));
    return;
  }
  if (task->cancelled) {
    // A newer start owns the encoder; only this capture has to go.
    startStopJob(stream);
    return;
  }
  // From here on update() and applyRegion() take effect; before this they find no stream_ and
  // decline.
  stream_ = stream;
  if (auto cb = callbacks(); cb && cb->onStreamStarted) cb->onStreamStarted();
}

// Three cases. A live start tears down its encoder and reports the error. One cancelled by stop
// tears down but reports nothing. One replaced by a newer start does neither, since the encoder
// may already be the newer start's.
void ScreenStreamer::failStart(const StartTaskPtr& task, const platform::CaptureError& error) {
  const bool superseded = task->cancelled && !isStopped();
  if (!superseded) {
    captureQueue_->async(base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.tearDownEncoder(); }));
  }
  if (isCancelled(task)) return;
  const auto kind = error.isUserDeclined() ? StreamError::Kind::permissionDenied : StreamError::Kind::captureFailed;
  if (auto cb = callbacks(); cb && cb->onError) cb->onError({kind, error.description, false});
}

// This only reports. stream_, the encoder and the audio stay as they are until the owner calls
// stop().
void ScreenStreamer::handleCaptureStopped(const platform::CaptureError& error) {
  if (auto cb = callbacks(); cb && cb->onError) {
    cb->onError({StreamError::Kind::captureStopped, error.description, error.isUserDeclined()});
  }
}

// ---------------------------------------------------------------------------
// Stop (main queue)

std::shared_ptr<StopJob> ScreenStreamer::startStopJob(platform::CaptureStreamPtr stream) {
  // A reference into the shared StopJobs, so the new job is visible to others before its stop
  // begins. Jobs form a chain: if B stops while A's stop is still running, B's stop waits for A,
  // and a start that finds B pending waits for both.
  auto& pending = services_.stopJobs->pending();
  auto previous = pending;
  auto job = std::make_shared<StopJob>(mainQueue_);
  pending = job;
  auto run = [stream = std::move(stream), job, main = mainQueue_] {
    // The result of the stop is ignored and the job finishes either way, so a failed stop does not
    // hold up the next start.
    stream->stop([job, main](std::optional<platform::CaptureError>) {
      main->async([job] { job->finish(); });
    });
  };
  if (previous && !previous->isFinished()) {
    previous->whenFinished(std::move(run));
  } else {
    run();
  }
  return job;
}

// Marks the streamer stopped and drops the callbacks in one locked step, so work on other threads
// finds neither a running state nor a receiver. Returns null when there is no stream_ to stop:
// capture did not start, is still starting, or an earlier stop took it.
std::shared_ptr<StopJob> ScreenStreamer::stopCommon() {
  {
    std::lock_guard lock(stateLock_);
    state_.stopped = true;
    state_.callbacks.reset();
  }
  if (startTask_) {
    startTask_->cancelled = true;
    startTask_.reset();
  }
  if (!stream_) return nullptr;
  return startStopJob(std::exchange(stream_, nullptr));
}

// Returns without waiting. The encoder and audio are taken down on the queues that use them,
// behind work already queued there. Should the streamer be destroyed first, its destructor does
// this instead.
void ScreenStreamer::stop() {
  stopCommon();
  captureQueue_->async(base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.tearDownEncoder(); }));
  audioQueue_->async(base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.audioCleanUp({}); }));
}

// Works strictly in sequence: capture stop, encoder on the capture queue, audio on the audio
// queue, then the completion on the main queue. Tearing down the encoder after the stop job means
// the capture has reported its stop by then.
void ScreenStreamer::stopAndWait(std::function<void()> completion) {
  auto job = stopCommon();
  // The caller waits for this, so the chain keeps the streamer alive until
  // it has run.
  auto cleanUp = [self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->captureQueue_->async([self, completion = std::move(completion)]() mutable {
      self->tearDownEncoder();
      self->audioQueue_->async([self, completion = std::move(completion)]() mutable {
        // Done once the audio capture has stopped too.
        self->audioCleanUp([main = self->mainQueue_, completion = std::move(completion)]() mutable {
          if (completion) main->async(std::move(completion));
        });
      });
    });
  };
  if (job) {
    job->whenFinished(std::move(cleanUp));
  } else {
    cleanUp();
  }
}

// ---------------------------------------------------------------------------
// Settings update and viewport (main queue)

void ScreenStreamer::update(protocol::StreamSettings settings, std::function<void(bool)> completion) {
  auto reply = [main = mainQueue_, completion = std::move(completion)](bool applied) {
    if (completion) main->async([completion, applied] { completion(applied); });
  };
  if (isStopped() || !stream_) {
    reply(false);
    return;
  }
  const std::uint32_t mainID = services_.screenCapture->mainDisplayID();
  const auto codec = [](const protocol::StreamSettings& s) { return s.codec.value_or(protocol::StreamCodec::h264); };
  // Another display or codec cannot be changed in place, and false tells the caller so. Missing
  // values are compared as their defaults: no displayID equals the main display's id, and no codec
  // equals H.264.
  if (settings.displayID.value_or(mainID) != settings_.displayID.value_or(mainID) || codec(settings) != codec(settings_)) {
    reply(false);
    return;
  }
  const EncodedSize size = encodedSize(settings.maxWidth, displayPixelWidth_, displayAspectRatio_);
  // Chosen by what the stream really uses, not by settings.codec, because a video stream without
  // an encoder at the start has turned into a JPEG stream.
  const auto format = usesVideoEncoder_ ? platform::PixelFormat::nv12 : platform::PixelFormat::bgra;
  // A fresh configuration without a source rectangle: an update ends a viewport.
  const auto configuration = nextCaptureConfiguration(settings, size, format, std::nullopt);
  stream_->updateConfiguration(
      configuration, [weak = weak_from_this(), main = mainQueue_, settings, size, generation = configuration.generation,
                      reply = std::move(reply)](std::optional<platform::CaptureError> error) mutable {
        main->async([weak, settings, size, generation, error, reply = std::move(reply)] {
          auto self = weak.lock();
          reply(self && self->finishUpdate(settings, size, generation, error));
        });
      });
}

bool ScreenStreamer::finishUpdate(const protocol::StreamSettings& settings, EncodedSize size,
                                  std::uint64_t generation, const std::optional<platform::CaptureError>& error) {
  // settings_ has not been touched yet, so a refused update leaves the earlier settings in force.
  if (error || isStopped()) return false;
  const protocol::StreamSettings old = settings_;
  bool sameSize = false;
  {
    std::lock_guard lock(stateLock_);
    sameSize = size.width == state_.encodedWidth && size.height == state_.encodedHeight;
  }
  // Only size, frame rate and bitrate are built into the session. Going from 60 to 30 fps rebuilds
  // it; a change of JPEG quality or audio does not. The size is compared with the one in use,
  // viewport included, so leaving a viewport of another size rebuilds too.
  const bool rebuild =
      usesVideoEncoder_ && !(sameSize && settings.fps == old.fps && settings.bitrateKbps == old.bitrateKbps);
  settings_ = settings;

  const bool oldAudio = old.streamAudio.value_or(false);
  const bool newAudio = settings.streamAudio.value_or(false);
  const auto oldKbps = old.audioBitrateKbps.value_or(kDefaultAudioBitrateKbps);
  const auto newKbps = settings.audioBitrateKbps.value_or(kDefaultAudioBitrateKbps);
  // With audio off before and after, a different audio bitrate is merely stored in settings_.
  if (oldAudio != newAudio || (newAudio && oldKbps != newKbps)) {
    audioQueue_->async([weak = weak_from_this(), newAudio, newKbps] {
      if (auto self = weak.lock(); self && !self->isStopped()) self->setAudioWanted(newAudio, newKbps);
    });
  }

  {
    std::lock_guard lock(stateLock_);
    state_.encodedWidth = size.width;
    state_.encodedHeight = size.height;
    state_.jpegQuality = settings.quality;
  }

  captureQueue_->async(base::weakCallback(weak_from_this(), [generation](ScreenStreamer& self) {
    // Taking the maximum keeps the floor from moving back if an older change is applied after a
    // newer one. handleScreenFrame drops frames below it.
    self.appliedGeneration_ = std::max(self.appliedGeneration_, generation);
  }));
  if (rebuild) {
    captureQueue_->async([weak = weak_from_this(), size, settings] {
      auto self = weak.lock();
      if (!self || self->isStopped()) return;
      // The stored picture belongs to the old configuration, so it must not be refined into the
      // new session.
      self->refineWork_.cancel();
      self->refineWork_ = {};
      self->lastFrame_.reset();
      self->setupEncoder(size, settings);
    });
  }
  return true;
}

// The region is given in fractions of the display, and no region means the whole display. The
// completion also runs when nothing was changed, so it does not signal success.
void ScreenStreamer::applyRegion(std::optional<platform::Rect> region, std::function<void()> completion) {
  auto done = [main = mainQueue_, completion = std::move(completion)] {
    if (completion) main->async(completion);
  };
  // The viewport is a feature of encoded video; JPEG streams keep the whole display.
  if (isStopped() || !stream_ || !usesVideoEncoder_ || (region && !isFiniteRect(*region))) {
    done();
    return;
  }
  EncodedSize size;
  std::optional<platform::Rect> sourceRect;
  if (!region) {
    size = encodedSize(settings_.maxWidth, displayPixelWidth_, displayAspectRatio_);
  } else {
    const auto& r = *region;
    // On a display of 1440 x 900 points and 2880 pixels, a region 0.5 wide and 0.25 high covers
    // 1440 pixels. Its aspect is 225 / 720 = 0.3125, so a maxWidth of 1280 gives 1280 x 400. The
    // source rectangle is in points: 720 x 225.
    const double regionPixels = std::clamp(r.width * static_cast<double>(displayPixelWidth_), 0.0, 1e9);
    // The minimum applies before encodedSize caps the width. A region of 144 pixels is raised to
    // 320, but a maxWidth of 200 still yields 200.
    const std::int64_t pixelWidth = std::max(static_cast<std::int64_t>(regionPixels), kMinRegionPixelWidth);
    const double aspect = (r.height * displayPointHeight_) / std::max(r.width * displayPointWidth_, 1.0);
    size = encodedSize(settings_.maxWidth, pixelWidth, aspect);
    sourceRect = platform::Rect{r.x * displayPointWidth_, r.y * displayPointHeight_, r.width * displayPointWidth_,
                                r.height * displayPointHeight_};
  }
  const auto configuration = nextCaptureConfiguration(settings_, size, platform::PixelFormat::nv12, sourceRect);
  stream_->updateConfiguration(
      configuration, [weak = weak_from_this(), main = mainQueue_, size, settings = settings_,
                      generation = configuration.generation,
                      done = std::move(done)](std::optional<platform::CaptureError> error) mutable {
        main->async([weak, size, settings, generation, error, done = std::move(done)] {
          if (auto self = weak.lock()) self->finishRegion(size, settings, generation, error);
          done();
        });
      });
}

void ScreenStreamer::finishRegion(EncodedSize size, const protocol::StreamSettings& settings,
                                  std::uint64_t generation, const std::optional<platform::CaptureError>& error) {
  // A refused region leaves the previous size and viewport in place.
  if (error) return;
  bool sizeChanged = false;
  {
    std::lock_guard lock(stateLock_);
    sizeChanged = size.width != state_.encodedWidth || size.height != state_.encodedHeight;
    state_.encodedWidth = size.width;
    state_.encodedHeight = size.height;
  }
  captureQueue_->async([weak = weak_from_this(), generation, sizeChanged, size, settings] {
    auto self = weak.lock();
    if (!self || self->isStopped()) return;
    self->applyViewport(generation, sizeChanged, size, settings);
  });
}

// ---------------------------------------------------------------------------
// Capture queue

platform::CaptureConfiguration ScreenStreamer::nextCaptureConfiguration(const protocol::StreamSettings& settings,
                                                                        EncodedSize size, platform::PixelFormat format,
                                                                        std::optional<platform::Rect> sourceRect) {
  auto configuration = captureConfiguration(settings, size, format, sourceRect);
  // Called on the main queue, so numbers are handed out in request order. Frames carry the number
  // of their configuration back, which is how handleScreenFrame tells old ones from new ones.
  configuration.generation = ++configurationGeneration_;
  return configuration;
}

// The reverse of applyRegion's conversion: 720 of 1440 points becomes 0.5 again. It reads the
// frame's own rectangle, not the last one requested, so the region sent to the phone matches the
// pixels while a change is under way.
std::optional<platform::Rect> ScreenStreamer::regionOf(const platform::ScreenFrame& frame) const {
  if (!frame.sourceRect) return std::nullopt;
  const auto& r = *frame.sourceRect;
  return platform::Rect{r.x / displayPointWidth_, r.y / displayPointHeight_, r.width / displayPointWidth_,
                        r.height / displayPointHeight_};
}

// The stored picture is dropped so that refinement cannot send the previous viewport again. Moving
// a viewport without changing its encoded size keeps the session, and with it the timeline and
// parameter sets.
void ScreenStreamer::applyViewport(std::uint64_t generation, bool sizeChanged, EncodedSize size,
                                   const protocol::StreamSettings& settings) {
  appliedGeneration_ = std::max(appliedGeneration_, generation);
  refineWork_.cancel();
  refineWork_ = {};
  lastFrame_.reset();
  if (sizeChanged) setupEncoder(size, settings);
}

void ScreenStreamer::handleScreenFrame(const platform::ScreenFrame& frame) {
  if (isStopped()) return;
  // Only complete frames carry new content; the rest mark an idle screen.
  if (!frame.buffer || frame.status != platform::FrameStatus::complete) return;
  auto cb = callbacks();
  if (!cb || !cb->onPacket) return;
  const double pts = frame.presentationTime;
  // With generation 5 applied, a frame of generation 4 is dropped. One of generation 6 may arrive
  // before its change is applied here and goes on to the size check.
  if (frame.configurationGeneration < appliedGeneration_) return;
  // A newer configuration of another size waits for its encoder.
  if (usesVideoEncoder_ && compressionSession_ &&
      (frame.buffer->width() != encoderSize_.width || frame.buffer->height() != encoderSize_.height)) {
    return;
  }
  const auto region = regionOf(frame);
  // A real frame ends the running refinement and sets its offset back to 0; scheduleRefine at the
  // end begins a new series.
  refineWork_.cancel();
  refineWork_ = {};
  refinePTSOffsetMs_ = 0;
  const bool video = usesVideoEncoder_;
  if (video) {
    lastFrame_ = LastFrame{frame.buffer, pts, region};
  } else {
    lastFrame_.reset();
  }

  bool admitted = false;
  bool replacing = false;
  bool force = false;
  std::uint64_t timestampMs = 0;
  {
    std::lock_guard lock(stateLock_);
    if (state_.inFlightCount >= kMaxInFlight) {
      ++state_.abrDropped;
      // One frame is dropped either way; when the encoder still has one
      // waiting behind the frame it is busy with, the older one goes and
      // this fresher one takes its place (and its in-flight slot).
      if (video && compressionSession_) {
        replacing = true;
        // The count goes above kMaxInFlight for a moment. The replaced frame gives its slot back
        // in handleEncodedFrame, or encodeFrame returns this one if nothing was waiting.
        ++state_.inFlightCount;
        force = std::exchange(state_.needsKeyframe, false);
        timestampMs = timelineMilliseconds(state_.firstPTS.value_or(pts), pts);
      }
    } else {
      admitted = true;
      ++state_.abrSent;
      ++state_.inFlightCount;
      // Taking the flag means one frame answers the request. If that frame is lost,
      // releaseInFlight(true) sets the flag again.
      force = std::exchange(state_.needsKeyframe, false);
      // The first frame admitted after setupEncoder becomes the origin of the wire timeline. A
      // replacing frame does not set it.
      if (!state_.firstPTS) state_.firstPTS = pts;
      timestampMs = timelineMilliseconds(*state_.firstPTS, pts);
    }
  }

  if (replacing) {
    encodeFrame(frame.buffer, pts, force, region, timestampMs, true);
  } else if (admitted) {
    // Without a session, as after a rebuild that found no encoder, a video stream's frame takes
    // the JPEG path.
    if (video && compressionSession_) {
      encodeFrame(frame.buffer, pts, force, region, timestampMs);
    } else {
      sendJPEGFrame(*frame.buffer);
    }
  }
  // A dropped picture still reaches the phone through refinement if the
  // screen stays still.
  if (video) scheduleRefine(0, false);
}

// The caller must hold an in-flight slot and have checked that compressionSession_ exists. Codec,
// size, region and timestamp are fixed in the context now, because the output arrives later on
// another thread, when state_ may already describe a different size.
void ScreenStreamer::encodeFrame(const platform::PixelBufferPtr& buffer, double pts, bool force,
                                 const std::optional<platform::Rect>& region, std::uint64_t timestampMs,
                                 bool replacePending) {
  EncodeContext context;
  {
    std::lock_guard lock(stateLock_);
    context.useHEVC = state_.useHEVC;
    context.width = state_.encodedWidth;
    context.height = state_.encodedHeight;
  }
  context.region = region;
  context.timestampMs = timestampMs;
  auto handler = [weak = weak_from_this(), context](const platform::EncodedOutput& output) {
    if (auto self = weak.lock()) self->handleEncodedFrame(output, context);
  };
  if (replacePending) {
    // Nothing waiting to replace: this frame is simply the one dropped, and
    // a keyframe it took over is still owed.
    if (compressionSession_->replacePending(buffer, pts, force, std::move(handler)) != 0) releaseInFlight(force);
    return;
  }
  const int status = compressionSession_->encode(buffer, pts, force, std::move(handler));
  // The frame may have taken over a keyframe request, so a failed submission returns the slot and
  // asks for a keyframe again.
  if (status != 0) releaseInFlight(true);
}

void ScreenStreamer::sendJPEGFrame(const platform::PixelBuffer& buffer) {
  double quality = 0;
  {
    std::lock_guard lock(stateLock_);
    quality = state_.jpegQuality;
  }
  // The capture already delivers the encoded size: no scaling here.
  std::optional<base::Bytes> jpeg;
  if (services_.jpegEncoder) jpeg = services_.jpegEncoder->encode(buffer, quality, kPacketHeadroom);
  auto cb = callbacks();
  // The encoder's buffer includes kPacketHeadroom reserved bytes, so one no larger than that
  // contains no picture. Every JPEG stands alone, so losing one calls for no keyframe.
  if (!jpeg || jpeg->size() <= kPacketHeadroom || !cb || !cb->onPacket) {
    releaseInFlight(false);
    return;
  }
  cb->onPacket(kind(protocol::PacketKind::jpegFrame), jpegFramePayload(std::move(*jpeg)), inFlightCompletion());
}

void ScreenStreamer::scheduleRefine(int step, bool immediate) {
  refineWork_.cancel();
  refineWork_ = captureQueue_->asyncAfter(
      refineDelay(step, immediate),
      base::weakCallback(weak_from_this(), [step](ScreenStreamer& self) { self.refineStep(step); }));
}

void ScreenStreamer::refineStep(int step) {
  // Returning here arms no further step, so refinement rests until a new frame or an accepted
  // keyframe request starts it again.
  if (isStopped() || !lastFrame_ || !compressionSession_) return;
  auto cb = callbacks();
  if (!cb || !cb->onPacket) return;

  const LastFrame frame = *lastFrame_;
  bool skipped = false;
  bool force = false;
  std::uint64_t timestampMs = 0;
  {
    std::lock_guard lock(stateLock_);
    // A re-encode is never worth a drop: with two frames out it waits for
    // the next step. It counts neither as sent nor as dropped.
    if (state_.inFlightCount > kMaxInFlight - 1) {
      skipped = true;
    } else {
      ++state_.inFlightCount;
      force = std::exchange(state_.needsKeyframe, false);
      timestampMs = timelineMilliseconds(state_.firstPTS.value_or(frame.pts), frame.pts);
    }
  }
  // The offset is added to the stored frame's own times. For a frame at 10.000 s and 4000 ms, the
  // first step sends 10.015 s and 4015 ms, the second 10.030 s and 4030 ms. A skipped step uses up
  // its 15 ms as well, so times keep rising.
  refinePTSOffsetMs_ += kRefineStepMs;
  if (!skipped) {
    encodeFrame(frame.buffer, frame.pts + static_cast<double>(refinePTSOffsetMs_) / 1000.0, force, frame.region,
                timestampMs + static_cast<std::uint64_t>(refinePTSOffsetMs_));
  }
  scheduleRefine(step + 1, false);
}

void ScreenStreamer::requestKeyframe() {
  // The request moves to the capture queue because lastFrame_ and refineWork_ are used there.
  captureQueue_->async(
      base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.handleKeyframeRequest(); }));
}

void ScreenStreamer::handleKeyframeRequest() {
  if (isStopped()) return;
  const double now = services_.runtime->clock().uptime();
  bool accepted = false;
  {
    std::lock_guard lock(stateLock_);
    // The interval is measured from the last accepted request: after one at 10.0 s, a request at
    // 10.2 s is ignored and one at 10.4 s accepted. Ignored requests do not extend the wait.
    if (now - state_.lastKeyframeRequest > kKeyframeRequestInterval) {
      state_.lastKeyframeRequest = now;
      // The flag stays set until a frame takes it, so the request survives if both slots are busy
      // when the immediate refinement runs.
      state_.needsKeyframe = true;
      accepted = true;
    }
  }
  // On a still screen the keyframe is re-encoded from the last picture at
  // once; otherwise the next captured frame becomes the keyframe.
  if (accepted && lastFrame_) {
    refineWork_.cancel();
    scheduleRefine(0, true);
  }
}

bool ScreenStreamer::setupEncoder(EncodedSize size, const protocol::StreamSettings& settings) {
  // The old session goes first, so two never exist side by side. If no new one can be created, the
  // function returns false and the streamer has no session.
  tearDownEncoder();
  {
    // A new session means new parameter sets and a new timeline from 0.
    std::lock_guard lock(stateLock_);
    state_.needsKeyframe = true;
    state_.lastConfigPacket.reset();
    state_.firstPTS.reset();
  }
  platform::VideoEncoderPtr encoder;
  bool hevc = false;
  if (services_.videoEncoders) {
    // HEVC is tried anew at every build, with H.264 as the fallback, so useHEVC describes the
    // current session and can differ from the codec asked for.
    if (wantsHEVC_) {
      encoder = services_.videoEncoders->create(platform::VideoCodec::hevc, size.width, size.height);
      hevc = encoder != nullptr;
    }
    if (!encoder) encoder = services_.videoEncoders->create(platform::VideoCodec::h264, size.width, size.height);
  }
  {
    std::lock_guard lock(stateLock_);
    state_.useHEVC = hevc;
  }
  if (!encoder) return false;

  encoder->setProperties(encoderProperties(settings, hevc ? platform::VideoCodec::hevc : platform::VideoCodec::h264));
  encoder->prepareToEncodeFrames();
  compressionSession_ = std::move(encoder);
  // handleScreenFrame compares incoming buffers with this size, so it must change together with
  // the session.
  encoderSize_ = size;
  const std::int64_t average = averageBitrate(settings);
  // Posted even though rebuilds already run on the capture queue: the first build runs on the main
  // queue, while abr_ and its timer belong to the capture queue.
  captureQueue_->async(
      base::weakCallback(weak_from_this(), [average](ScreenStreamer& self) { self.startAdaptiveBitrate(average); }));
  return true;
}

// May be called repeatedly. Timers and the stored frame go before the session is invalidated, and
// the exchange empties the member, so a second call finds nothing to invalidate.
void ScreenStreamer::tearDownEncoder() {
  abrTimer_.cancel();
  abrTimer_ = {};
  refineWork_.cancel();
  refineWork_ = {};
  lastFrame_.reset();
  if (auto session = std::exchange(compressionSession_, nullptr)) session->invalidate();
}

void ScreenStreamer::startAdaptiveBitrate(std::int64_t initialBitrate) {
  abr_.start(initialBitrate);
  abrTimer_.cancel();
  abrTimer_ = captureQueue_->scheduleRepeating(
      1.0, 1.0, 0.1, base::weakCallback(weak_from_this(), [](ScreenStreamer& self) { self.abrTick(); }));
}

void ScreenStreamer::abrTick() {
  if (isStopped() || !compressionSession_ || abr_.target() <= 0) return;
  std::int64_t dropped = 0;
  std::int64_t sent = 0;
  protocol::StreamStats stats;
  {
    std::lock_guard lock(stateLock_);
    // Reading and zeroing under one lock counts each frame in exactly one tick.
    dropped = std::exchange(state_.abrDropped, 0);
    sent = std::exchange(state_.abrSent, 0);
    stats.codec = state_.useHEVC ? protocol::StreamCodec::hevc : protocol::StreamCodec::h264;
    stats.width = state_.encodedWidth;
    stats.height = state_.encodedHeight;
  }
  // Filled in before abr_.tick(), so the phone sees the bitrate that applied during the second
  // just ended. sentFPS is the number of captured frames admitted since the last tick; refinements
  // and replacements are not in it.
  stats.bitrateKbps = abr_.bitrate() / 1000;
  stats.targetKbps = abr_.target() / 1000;
  stats.sentFPS = sent;
  if (auto cb = callbacks(); cb && cb->onStats) cb->onStats(stats);

  // With a target of 4 Mbit/s, 20 sent and 10 dropped is a third lost, above 15 %, so the rate
  // falls to 2.8 Mbit/s. After three clean seconds it rises by a fifth to 3.36. The session is
  // touched only when the rate changes.
  if (auto next = abr_.tick(sent, dropped)) compressionSession_->setBitrate(*next, dataRateLimit(*next));
}

// ---------------------------------------------------------------------------
// Encoder output thread

void ScreenStreamer::handleEncodedFrame(const platform::EncodedOutput& output, const EncodeContext& context) {
  // Replaced by a newer frame before encoding: nothing reached the stream.
  if (output.replaced) {
    releaseInFlight(false);
    return;
  }
  auto cb = callbacks();  // none once stopped
  if (output.status != 0 || output.frameDropped || !output.sample || !cb || !cb->onPacket) {
    // Covers encoder errors, dropped frames and a missing receiver. The phone lacks this frame, so
    // the next one must not depend on it.
    releaseInFlight(true);
    return;
  }
  const auto& sample = *output.sample;

  if (sample.keyframe) {
    // The phone needs the parameter sets before the keyframe that uses them,
    // but only when they changed or after a new encoder session.
    auto payload = context.useHEVC ? hevcParameterSetPayload(sample.parameterSets)
                                   : h264ParameterSetPayload(sample.parameterSets);
    if (payload) {
      bool send = false;
      {
        std::lock_guard lock(stateLock_);
        const auto bytes = payload->span();
        send = !state_.lastConfigPacket ||
               !std::equal(bytes.begin(), bytes.end(), state_.lastConfigPacket->begin(), state_.lastConfigPacket->end());
        // The copy is made before the payload is moved into the packet, and it is what the next
        // keyframe's parameter sets are compared with.
        if (send) state_.lastConfigPacket = payload->toBytes();
      }
      if (send) {
        const auto k = context.useHEVC ? protocol::PacketKind::hevcParameterSets : protocol::PacketKind::h264ParameterSets;
        // The completion is empty because this packet took no slot; only pictures count towards
        // kMaxInFlight.
        cb->onPacket(kind(k), std::move(*payload), [] {});
      }
    }
  }

  if (sample.data.empty()) {
    releaseInFlight(false);
    return;
  }
  VideoFrameHeader header;
  header.keyframe = sample.keyframe;
  header.width = static_cast<std::uint32_t>(context.width);
  header.height = static_cast<std::uint32_t>(context.height);
  header.timestampMs = context.timestampMs;
  header.region = context.region;
  // On this path the slot stays taken until the channel finishes the packet, which is what ties
  // admission to the network's speed.
  cb->onPacket(kind(protocol::PacketKind::videoFrame), videoFramePayload(header, sample.data), inFlightCompletion());
}

// ---------------------------------------------------------------------------
// Audio queue

void ScreenStreamer::handleAudioSlice(const platform::AudioSlice& slice) {
  // Slices still arriving after a clean-up find no encoder and are dropped.
  if (isStopped() || !audioEncoder_) return;
  audioEncoder_->append(slice);
}

void ScreenStreamer::setAudioWanted(bool wanted, std::int64_t bitrateKbps) {
  audioWanted_ = wanted;
  audioBitrateKbps_ = bitrateKbps;
  if (!wanted) return audioCleanUp({});
  // Audio that is already running keeps its capture and encoder and just changes bitrate.
  if (audioEncoder_) return audioEncoder_->setBitrate(bitrateKbps);
  if (!services_.audioCapture || !services_.aacEncoders) return;
  audioEncoder_ = std::make_unique<AudioEncoder>(services_.aacEncoders, bitrateKbps);
  // Packets go out through the callbacks of the moment, so none is sent once
  // the streamer has stopped.
  audioEncoder_->onPacket = [weak = weak_from_this()](std::uint8_t kind, base::SharedBuffer payload,
                                                      PacketCompletion completion) {
    auto self = weak.lock();
    auto cb = self ? self->callbacks() : nullptr;
    // The completion has to run even though nothing is sent. Otherwise the encoder would count the
    // packet as outstanding, and after six of them it would skip every block.
    if (!cb || !cb->onPacket) return completion();
    cb->onPacket(kind, std::move(payload), std::move(completion));
  };
  // Numbers this capture run, so that a late end report from an earlier run cannot shut down the
  // current one.
  const std::uint64_t generation = ++audioGeneration_;
  // Set before start(), because handleAudioEnded ignores a failure report while this is false.
  audioCaptureRunning_ = true;
  // Audio that cannot start or ends by itself leaves the stream silent: the
  // picture goes on, and a later change of streamAudio tries again.
  auto ended = [weak = weak_from_this(), queue = audioQueue_, generation] {
    queue->async([weak, generation] {
      if (auto self = weak.lock()) self->handleAudioEnded(generation);
    });
  };
  platform::AudioCaptureHandlers handlers;
  handlers.onSlice = base::weakCallback(weak_from_this(),
                                        [](ScreenStreamer& self, platform::AudioSlice slice) { self.handleAudioSlice(slice); });
  handlers.onStopped = [ended](const platform::AudioCaptureError&) { ended(); };
  services_.audioCapture->start(audioQueue_, std::move(handlers),
                                [ended](std::optional<platform::AudioCaptureError> error) {
                                  if (error) ended();
                                });
}

void ScreenStreamer::handleAudioEnded(std::uint64_t generation) {
  // A failed start and a later stop both lead here. The first report clears audioCaptureRunning_,
  // so a second one for the same run does nothing.
  if (generation != audioGeneration_ || !audioCaptureRunning_) return;
  audioCaptureRunning_ = false;
  if (audioEncoder_) {
    audioEncoder_->stop();
    audioEncoder_.reset();
  }
  // Wanted again only through new settings.
  audioWanted_ = false;
}

void ScreenStreamer::audioCleanUp(std::function<void()> completion) {
  audioWanted_ = false;
  // Makes end reports already queued for the old run stale.
  ++audioGeneration_;
  if (audioEncoder_) {
    audioEncoder_->stop();
    audioEncoder_.reset();
  }
  // The exchange lets just one clean-up stop the capture, even if several run. With no capture
  // running the completion is called at once; otherwise it is handed to the capture's stop.
  if (!std::exchange(audioCaptureRunning_, false) || !services_.audioCapture) {
    if (completion) completion();
    return;
  }
  services_.audioCapture->stop(std::move(completion));
}

}  // namespace corvane::streaming
