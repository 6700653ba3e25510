#pragma once

// The default audio output device's volume and mute switch. Called on the main
// queue by the input injector (systemStatus, setVolume). Real implementation:
// the default sink through the PulseAudio client library, also served by
// PipeWire (platform/linux); fake: platform/fake.

#include <optional>

namespace corvane::platform {

// What the default output device offers. `volume` is absent when the device
// has no volume control, `muted` when it has no mute switch.
struct OutputDeviceState {
  std::optional<double> volume;  // 0...1 (may read outside; callers clamp)
  std::optional<bool> muted;
  friend bool operator==(const OutputDeviceState&, const OutputDeviceState&) = default;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // The default output device now; nullopt when there is none (no sound
  // server, no device) or it cannot be read.
  virtual std::optional<OutputDeviceState> defaultOutput() = 0;

  // Sets every channel of the default device to `volume` (0...1). Failures
  // are ignored.
  virtual void setVolume(double volume) = 0;

  // Sets the default device's mute switch. Failures are ignored.
  virtual void setMuted(bool muted) = 0;
};

}  // namespace corvane::platform
