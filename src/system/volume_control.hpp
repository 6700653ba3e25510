#pragma once

// VolumeControl: the output volume as the phone's slider sees it (0...1 and
// a mute switch), read from and written to the default output device. Any
// queue; it keeps no state of its own.

#include <memory>

namespace corvane::platform {
class AudioOutput;
}

namespace corvane::system {

struct OutputVolume {
  double volume = 0.5;  // 0...1
  bool isMuted = false;
  friend bool operator==(const OutputVolume&, const OutputVolume&) = default;
};

class VolumeControl {
 public:
  // Without an audio service reads answer (0.5, not muted) and writes do
  // nothing.
  explicit VolumeControl(std::shared_ptr<platform::AudioOutput> audio);

  OutputVolume outputVolume() const;
  // Clamps to 0...1; a volume above 0 also unmutes.
  void setOutputVolume(double value);

 private:
  const std::shared_ptr<platform::AudioOutput> audio_;
};

}  // namespace corvane::system
