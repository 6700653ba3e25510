#include "system/volume_control.hpp"

#include <algorithm>
#include <utility>

#include "platform/audio_output.hpp"

namespace corvane::system {

VolumeControl::VolumeControl(std::shared_ptr<platform::AudioOutput> audio) : audio_(std::move(audio)) {}

OutputVolume VolumeControl::outputVolume() const {
  auto device = audio_ ? audio_->defaultOutput() : std::nullopt;
  if (!device) return {0.5, false};
  double volume = device->volume.value_or(0.5);
  // NaN and anything not above 0 read as silence.
  volume = volume > 0 ? std::min(volume, 1.0) : 0.0;
  return {volume, device->muted.value_or(false)};
}

void VolumeControl::setOutputVolume(double value) {
  auto device = audio_ ? audio_->defaultOutput() : std::nullopt;
  if (!device) return;
  double v = value > 0 ? std::min(value, 1.0) : 0.0;
  v = static_cast<float>(v);
  audio_->setVolume(v);
  // Turning the volume up means the user wants to hear it; turning it to 0
  // leaves the mute switch as it is.
  if (v > 0 && device->muted) audio_->setMuted(false);
}

}  // namespace corvane::system
