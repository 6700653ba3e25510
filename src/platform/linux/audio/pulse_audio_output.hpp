#pragma once

// Output volume and mute of the default sink through the PulseAudio client
// library (PipeWire serves the same protocol). Each call asks the sound
// server and waits at most a short time for the answer; without a server the
// device reads as absent (the system logic then shows 0.5, not muted) and
// sets do nothing. A lost server is looked for again at most every few
// seconds. Main queue; PulseAudio's own thread runs the callbacks.

#include <memory>

#include "platform/audio_output.hpp"

namespace corvane::platform::audio {

class PulseAudioOutput final : public AudioOutput {
 public:
  PulseAudioOutput();
  ~PulseAudioOutput() override;
  PulseAudioOutput(const PulseAudioOutput&) = delete;
  PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

  std::optional<OutputDeviceState> defaultOutput() override;
  void setVolume(double volume) override;
  void setMuted(bool muted) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::audio
