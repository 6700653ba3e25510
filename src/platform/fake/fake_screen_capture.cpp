/*
 * Plays the capture service under the test's control. FakeScreenCapture answers content queries
 * and makes streams, keeping a shared pointer to each so the test can reach it; a stream then
 * posts frames to the consumer's screen queue, stamped with the configuration they were taken
 * under. With a hold flag set, an operation only stores its completion, and its effect on the
 * state waits until the matching complete call takes the oldest one.
 */
#include "platform/fake/fake_screen_capture.hpp"

#include <utility>

namespace corvane::platform::fake {

// The initial configuration becomes entry 0, so configuration(), which returns the last entry, has
// something to return from the start.
FakeCaptureStream::FakeCaptureStream(CaptureDisplay display_, CaptureConfiguration configuration,
                                     CaptureHandlers handlers, base::QueuePtr screenQueue)
    : display(std::move(display_)),
      configurations{std::move(configuration)},
      handlers_(std::move(handlers)),
      screenQueue_(std::move(screenQueue)) {}

void FakeCaptureStream::deliverFrame(PixelBufferPtr buffer, double presentationTime, FrameStatus status) {
  if (stopped || !handlers_.onScreenFrame) return;
  const auto& c = configuration();
  // Generation and source rectangle are copied when the frame is posted, so an update accepted
  // before the task runs does not relabel it.
  ScreenFrame frame{std::move(buffer), presentationTime, status, c.generation, c.sourceRect};
  screenQueue_->async([handler = handlers_.onScreenFrame, frame = std::move(frame)] { handler(frame); });
}

void FakeCaptureStream::deliverFrame(double presentationTime, FrameStatus status) {
  const auto& c = configuration();
  deliverFrame(PixelBuffer::allocate(c.width, c.height, c.pixelFormat), presentationTime, status);
}

void FakeCaptureStream::deliverFrameUnder(std::size_t configurationIndex, double presentationTime) {
  // An index past the end posts nothing. After one accepted update, index 0 yields a frame with
  // the original size, format and generation, while deliverFrame uses those of entry 1.
  if (stopped || !handlers_.onScreenFrame || configurationIndex >= configurations.size()) return;
  const auto& c = configurations[configurationIndex];
  ScreenFrame frame{PixelBuffer::allocate(c.width, c.height, c.pixelFormat), presentationTime, FrameStatus::complete,
                    c.generation, c.sourceRect};
  screenQueue_->async([handler = handlers_.onScreenFrame, frame = std::move(frame)] { handler(frame); });
}

void FakeCaptureStream::stopWithError(CaptureError error) {
  running = false;
  // Called directly, not through the screen queue, and after `running` is cleared, so the handler
  // already sees a stream that is not running.
  if (handlers_.onStopped) handlers_.onStopped(std::move(error));
}

void FakeCaptureStream::start(CaptureCompletion completion) {
  ++startCalls;
  if (holdStart) {
    heldStarts_.push_back(std::move(completion));
    return;
  }
  // An empty startError means success, so the same optional sets `running` and is passed on as the
  // result.
  running = !startError;
  completion(startError);
}

bool FakeCaptureStream::completeStart(std::optional<CaptureError> error) {
  if (heldStarts_.empty()) return false;
  // The completion leaves the list before it is called, so it may start the stream again and have
  // a new completion held without disturbing this one.
  auto completion = std::move(heldStarts_.front());
  heldStarts_.erase(heldStarts_.begin());
  running = !error;
  completion(std::move(error));
  return true;
}

void FakeCaptureStream::updateConfiguration(const CaptureConfiguration& configuration_,
                                            CaptureCompletion completion) {
  ++updateCalls;
  if (holdUpdate) {
    // The configuration waits beside its completion and is not current yet: frames delivered
    // meanwhile still carry the previous one.
    heldUpdates_.emplace_back(configuration_, std::move(completion));
    return;
  }
  if (updateError) {
    refusedConfigurations.push_back(configuration_);
  } else {
    configurations.push_back(configuration_);
  }
  completion(updateError);
}

bool FakeCaptureStream::completeUpdate(std::optional<CaptureError> error) {
  if (heldUpdates_.empty()) return false;
  // Moves the pair into a local object first, because the erase below destroys the list's entry.
  auto [configuration_, completion] = std::move(heldUpdates_.front());
  heldUpdates_.erase(heldUpdates_.begin());
  (error ? refusedConfigurations : configurations).push_back(configuration_);
  completion(std::move(error));
  return true;
}

void FakeCaptureStream::stop(CaptureCompletion completion) {
  ++stopCalls;
  // While a stop is held, `stopped` stays false and frames can still be delivered, as happens
  // between asking for a stop and its completion.
  if (holdStop) {
    heldStops_.push_back(std::move(completion));
    return;
  }
  running = false;
  stopped = true;
  completion(std::nullopt);
}

bool FakeCaptureStream::completeStop() {
  if (heldStops_.empty()) return false;
  auto completion = std::move(heldStops_.front());
  heldStops_.erase(heldStops_.begin());
  running = false;
  stopped = true;
  completion(std::nullopt);
  return true;
}

ShareableContentResult FakeScreenCapture::currentContent() const {
  if (contentError) return *contentError;
  return displays;
}

void FakeScreenCapture::getShareableContent(std::function<void(ShareableContentResult)> completion) {
  ++contentQueries;
  if (holdContent) {
    heldContent_.push_back(std::move(completion));
    return;
  }
  completion(currentContent());
}

bool FakeScreenCapture::completeContent() {
  if (heldContent_.empty()) return false;
  auto completion = std::move(heldContent_.front());
  heldContent_.erase(heldContent_.begin());
  // The answer is built now, not when the query was made, so a test can change the displays or the
  // error while the query is held.
  completion(currentContent());
  return true;
}

std::variant<CaptureStreamPtr, CaptureError> FakeScreenCapture::makeStream(const CaptureDisplay& display,
                                                                           const CaptureConfiguration& configuration,
                                                                           CaptureHandlers handlers,
                                                                           base::QueuePtr screenQueue) {
  if (makeStreamError) return *makeStreamError;
  auto stream =
      std::make_shared<FakeCaptureStream>(display, configuration, std::move(handlers), std::move(screenQueue));
  // The flags are copied once; changing the factory's flags later affects only streams made after
  // that.
  stream->holdStart = holdStreamStart;
  stream->holdStop = holdStreamStop;
  streams.push_back(stream);
  return stream;
}

}  // namespace corvane::platform::fake
