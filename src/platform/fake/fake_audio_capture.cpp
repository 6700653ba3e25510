#include "platform/fake/fake_audio_capture.hpp"

#include <cstring>

namespace corvane::platform::fake {

AudioSlice makeAudioSlice(const PcmFormat& format, std::int64_t frames, float value, double presentationTime) {
  AudioSlice slice;
  slice.format = format;
  slice.frameCount = frames;
  slice.presentationTime = presentationTime;
  const std::size_t samples =
      static_cast<std::size_t>(frames) * (format.interleaved ? static_cast<std::size_t>(format.channelCount) : 1);
  for (std::size_t b = 0; b < format.bufferCount(); ++b) {
    base::Bytes bytes(samples * format.bytesPerSample());
    for (std::size_t i = 0; i < samples; ++i) {
      if (format.sampleFormat == PcmSampleFormat::float32) {
        std::memcpy(bytes.data() + i * 4, &value, 4);
      } else {
        const auto s = static_cast<std::int16_t>(value * 32767.0f);
        std::memcpy(bytes.data() + i * 2, &s, 2);
      }
    }
    slice.buffers.push_back(std::move(bytes));
  }
  return slice;
}

}  // namespace corvane::platform::fake
