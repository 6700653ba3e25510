#pragma once

// System audio capture for tests: records starts and stops, completes them
// at once (or with `startError`), and lets the test deliver slices on the
// consumer's queue while capture runs.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/audio_capture.hpp"

namespace corvane::platform::fake {

class FakeAudioCapture final : public AudioCapture {
 public:
  std::optional<AudioCaptureError> startError;
  int starts = 0;
  int stops = 0;

  bool isRunning() const { return running_; }

  void start(base::QueuePtr queue, AudioCaptureHandlers handlers,
             std::function<void(std::optional<AudioCaptureError>)> completion) override {
    ++starts;
    running_ = !startError;
    queue_ = running_ ? std::move(queue) : nullptr;
    handlers_ = running_ ? std::move(handlers) : AudioCaptureHandlers{};
    if (completion) completion(startError);
  }

  void stop(std::function<void()> completion) override {
    ++stops;
    running_ = false;
    queue_ = nullptr;
    handlers_ = {};
    if (completion) completion();
  }

  // Delivers one slice on the consumer's queue (nothing while stopped).
  void deliver(AudioSlice slice) {
    if (!running_ || !queue_ || !handlers_.onSlice) return;
    queue_->async([handler = handlers_.onSlice, slice = std::move(slice)] { handler(slice); });
  }

  // Capture ends by itself (the sound server went away).
  void simulateStop(AudioCaptureError error) {
    auto handler = handlers_.onStopped;
    running_ = false;
    handlers_ = {};
    if (handler) handler(std::move(error));
  }

 private:
  bool running_ = false;
  base::QueuePtr queue_;
  AudioCaptureHandlers handlers_;
};

// A slice of `frames` interleaved frames, every sample `value` (float) or its
// 16-bit equivalent.
AudioSlice makeAudioSlice(std::int64_t frames, float value = 0.25f, double presentationTime = 0, bool int16 = false,
                          int channelCount = AudioCapture::kChannelCount, int sampleRate = AudioCapture::kSampleRate);

}  // namespace corvane::platform::fake
