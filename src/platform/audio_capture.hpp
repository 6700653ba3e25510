#pragma once

// System audio capture: what the speakers play, as 48 kHz stereo PCM slices
// stamped on the host media clock, delivered on the consumer's queue. Kept
// apart from screen capture because on Linux the sound comes from the sound
// server, not from the window system. Real implementation: PulseAudio
// (platform/linux/audio); fake: platform/fake/fake_audio_capture.
//
// start and stop may be called from any queue; the completions run on a
// platform thread (in fakes, wherever the test completes them).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/queue.hpp"

namespace corvane::platform {

struct AudioCaptureError {
  std::string description;
  friend bool operator==(const AudioCaptureError&, const AudioCaptureError&) = default;
};

// One slice of interleaved PCM, in whichever sample format the source
// delivers (the encoder converts).
struct AudioSlice {
  std::variant<std::vector<float>, std::vector<std::int16_t>> interleaved;
  int sampleRate = 48000;
  int channelCount = 2;
  // Of the first frame, in seconds on the host media clock (Clock::hostTime).
  double presentationTime = 0;

  std::size_t frameCount() const {
    const std::size_t samples = std::visit([](const auto& v) { return v.size(); }, interleaved);
    return channelCount > 0 ? samples / static_cast<std::size_t>(channelCount) : 0;
  }
};

struct AudioCaptureHandlers {
  std::function<void(AudioSlice)> onSlice;           // on the given queue, one at a time
  std::function<void(AudioCaptureError)> onStopped;  // any thread: capture ended by itself
};

class AudioCapture {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannelCount = 2;

  virtual ~AudioCapture() = default;

  // Starts capturing the system's output at kSampleRate with kChannelCount
  // channels; slices arrive on `queue`. `completion` runs once, with an error
  // when capture could not start. A second start replaces the first.
  virtual void start(base::QueuePtr queue, AudioCaptureHandlers handlers,
                     std::function<void(std::optional<AudioCaptureError>)> completion) = 0;

  // Stops capturing; no handler runs once `completion` has run.
  virtual void stop(std::function<void()> completion) = 0;
};

}  // namespace corvane::platform
