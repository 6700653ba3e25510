#pragma once

// The default output device for tests. `device` nullopt plays a machine
// without a sound server; sets are recorded and change `device`.

#include <optional>
#include <vector>

#include "platform/audio_output.hpp"

namespace corvane::platform::fake {

class FakeAudioOutput final : public AudioOutput {
 public:
  std::optional<OutputDeviceState> device = OutputDeviceState{0.5, false};
  std::vector<double> volumeSets;
  std::vector<bool> muteSets;

  std::optional<OutputDeviceState> defaultOutput() override { return device; }
  void setVolume(double volume) override {
    volumeSets.push_back(volume);
    if (device && device->volume) device->volume = volume;
  }
  void setMuted(bool muted) override {
    muteSets.push_back(muted);
    if (device && device->muted) device->muted = muted;
  }
};

}  // namespace corvane::platform::fake
