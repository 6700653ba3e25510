/*
 * Builds one audio slice for tests, every sample the same value, held as floats or as 16-bit
 * integers.
 */
#include "platform/fake/fake_audio_capture.hpp"

namespace corvane::platform::fake {

AudioSlice makeAudioSlice(std::int64_t frames, float value, double presentationTime, bool int16, int channelCount,
                          int sampleRate) {
  AudioSlice slice;
  slice.sampleRate = sampleRate;
  slice.channelCount = channelCount;
  slice.presentationTime = presentationTime;
  // A negative frame count gives an empty slice; 480 frames of 2 channels give 960 samples.
  const auto samples = static_cast<std::size_t>(frames > 0 ? frames : 0) * static_cast<std::size_t>(channelCount);
  if (int16) {
    slice.interleaved = std::vector<std::int16_t>(samples, static_cast<std::int16_t>(value * 32767.0f));
  } else {
    slice.interleaved = std::vector<float>(samples, value);
  }
  return slice;
}

}  // namespace corvane::platform::fake
