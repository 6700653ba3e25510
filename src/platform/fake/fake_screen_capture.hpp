#pragma once

// Screen capture for tests. The display list, the main display, the window
// system's screens and the failures are plain members. Streams record every
// configuration they were given and every start/update/stop; the test
// delivers frames and audio on demand (posted onto the queues the consumer
// gave, so they run on the manual runtime), reports a stop by the system,
// and, when a hold flag is set, completes start/update/stop itself. Without
// a hold flag every completion runs at once, inside the call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"

namespace corvane::platform::fake {

class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(CaptureDisplay display, CaptureConfiguration configuration, CaptureHandlers handlers,
                    base::QueuePtr screenQueue);

  // What the consumer asked: the display, then every configuration that
  // took effect (the first is the one the stream was made with).
  CaptureDisplay display;
  std::vector<CaptureConfiguration> configurations;
  std::vector<CaptureConfiguration> refusedConfigurations;
  int startCalls = 0;
  int updateCalls = 0;
  int stopCalls = 0;
  bool running = false;
  bool stopped = false;

  // Scripting.
  bool holdStart = false;
  bool holdUpdate = false;
  bool holdStop = false;
  std::optional<CaptureError> startError;   // start fails with it
  std::optional<CaptureError> updateError;  // every update fails with it

  const CaptureConfiguration& configuration() const { return configurations.back(); }

  // Posts one frame onto the screen queue (nothing once stopped).
  void deliverFrame(PixelBufferPtr buffer, double presentationTime, FrameStatus status = FrameStatus::complete);
  // A frame of the configured size and format.
  void deliverFrame(double presentationTime, FrameStatus status = FrameStatus::complete);
  // A complete frame taken under an earlier configuration (an index into
  // `configurations`), as a capture delivers it while a change is under way.
  void deliverFrameUnder(std::size_t configurationIndex, double presentationTime);
  // The capture service ends the stream by itself.
  void stopWithError(CaptureError error);

  // Complete the oldest held operation; false when none is held.
  bool completeStart(std::optional<CaptureError> error = std::nullopt);
  bool completeUpdate(std::optional<CaptureError> error = std::nullopt);
  bool completeStop();
  bool hasHeldStart() const { return !heldStarts_.empty(); }
  bool hasHeldStop() const { return !heldStops_.empty(); }

  void start(CaptureCompletion completion) override;
  void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) override;
  void stop(CaptureCompletion completion) override;

 private:
  CaptureHandlers handlers_;
  base::QueuePtr screenQueue_;
  std::vector<CaptureCompletion> heldStarts_;
  std::vector<std::pair<CaptureConfiguration, CaptureCompletion>> heldUpdates_;
  std::vector<CaptureCompletion> heldStops_;
};

class FakeScreenCapture final : public ScreenCapture {
 public:
  // One Retina-like display unless a test sets others: 1512 x 982 points,
  // 3024 pixels wide.
  std::vector<CaptureDisplay> displays{{1, 1512, 982, 3024, ""}};
  std::vector<CaptureDisplay> screenList{{1, 1512, 982, 3024, "Built-in Display"}};
  std::uint32_t mainDisplay = 1;
  std::optional<CaptureError> contentError;     // getShareableContent fails with it
  std::optional<CaptureError> makeStreamError;  // makeStream fails with it
  bool holdContent = false;
  // Copied into every new stream's holdStart / holdStop.
  bool holdStreamStart = false;
  bool holdStreamStop = false;

  int contentQueries = 0;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams;
  std::shared_ptr<FakeCaptureStream> lastStream() const { return streams.empty() ? nullptr : streams.back(); }

  // Completes the oldest held content query with the current members.
  bool completeContent();

  void getShareableContent(std::function<void(ShareableContentResult)> completion) override;
  std::vector<CaptureDisplay> screens() override { return screenList; }
  std::uint32_t mainDisplayID() override { return mainDisplay; }
  std::variant<CaptureStreamPtr, CaptureError> makeStream(const CaptureDisplay& display,
                                                          const CaptureConfiguration& configuration,
                                                          CaptureHandlers handlers,
                                                          base::QueuePtr screenQueue) override;

 private:
  ShareableContentResult currentContent() const;
  std::vector<std::function<void(ShareableContentResult)>> heldContent_;
};

}  // namespace corvane::platform::fake
