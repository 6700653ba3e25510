#pragma once

// System audio capture for tests. Every started stream is recorded; the test
// delivers slices through `deliver`, which posts them onto the consumer's
// queue unless the stream was stopped. `activeStreams()` is what a sound
// server would list as recording streams.

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "base/queue.hpp"
#include "platform/audio_capture.hpp"

namespace corvane::platform::fake {

class FakeAudioCaptureStream final : public AudioCaptureStream {
 public:
  FakeAudioCaptureStream(AudioCaptureConfiguration configuration, std::function<void(AudioSlice)> onSlice,
                         base::QueuePtr queue)
      : configuration(configuration), onSlice_(std::move(onSlice)), queue_(std::move(queue)) {}

  const AudioCaptureConfiguration configuration;
  bool stopped() const { return *stopped_; }

  void stop() override { *stopped_ = true; }

  void deliver(AudioSlice slice) {
    if (*stopped_) return;
    queue_->async([handler = onSlice_, stopped = stopped_, slice = std::move(slice)] {
      if (!*stopped) handler(slice);
    });
  }

 private:
  std::function<void(AudioSlice)> onSlice_;
  base::QueuePtr queue_;
  std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

class FakeAudioCapture final : public AudioCapture {
 public:
  std::vector<std::shared_ptr<FakeAudioCaptureStream>> streams;

  AudioCaptureStreamPtr startCapture(const AudioCaptureConfiguration& configuration,
                                     std::function<void(AudioSlice)> onSlice, base::QueuePtr queue) override {
    auto stream = std::make_shared<FakeAudioCaptureStream>(configuration, std::move(onSlice), std::move(queue));
    streams.push_back(stream);
    return stream;
  }

  std::size_t activeStreams() const {
    return static_cast<std::size_t>(
        std::count_if(streams.begin(), streams.end(), [](const auto& s) { return !s->stopped(); }));
  }
  std::shared_ptr<FakeAudioCaptureStream> lastStream() const { return streams.empty() ? nullptr : streams.back(); }
};

// A slice of `frames` frames of `format`, every sample the value `value`
// (float formats) or its 16-bit equivalent.
AudioSlice makeAudioSlice(const PcmFormat& format, std::int64_t frames, float value = 0.25f,
                          double presentationTime = 0);

}  // namespace corvane::platform::fake
