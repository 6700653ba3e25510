#pragma once

// System audio capture through the PulseAudio client library (PipeWire's
// pulse server answers it too): a recording stream on the monitor source of
// the default output, as 32-bit float interleaved PCM at the configured rate
// and channel count, so what the computer plays is what the phone hears. The
// stream follows the default output when the user switches it, and looks for
// a sound server again every two seconds while there is none (or it went
// away). The helper itself plays no sound, so nothing of its own is in the
// capture.
//
// A running capture has its own PulseAudio thread, which reads the audio and
// posts every slice onto the consumer's queue with a presentation time on the
// host clock (CLOCK_MONOTONIC): continuous with the frame count, anchored on
// the earliest arrival (what is still buffered was captured before). Nothing
// listens on the server before start or after stop. start and stop must not
// be called from the PulseAudio thread (the handlers run on the consumer's
// queue, so they never are).

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_capture.hpp"

namespace corvane::platform::audio {

class PulseAudioCapture final : public AudioCapture {
 public:
  // `server`: a PulseAudio server address; empty: the client library's
  // default (PULSE_SERVER, the user's runtime directory, ...).
  explicit PulseAudioCapture(std::string server = {});

  ~PulseAudioCapture() override;

  // Completes at once: without a sound server the capture keeps looking for
  // one and starts delivering when one appears, so only a failure to start
  // the PulseAudio thread is an error.
  void start(base::QueuePtr queue, AudioCaptureHandlers handlers,
             std::function<void(std::optional<AudioCaptureError>)> completion) override;
  void stop(std::function<void()> completion) override;

 private:
  class Recording;

  const std::string server_;
  std::mutex mutex_;
  std::shared_ptr<Recording> recording_;
};

}  // namespace corvane::platform::audio
