#pragma once

// System audio capture as the streamer needs it: start capturing what the
// computer plays (its default output), receive PCM slices with a presentation
// time on the host clock on the consumer's queue, stop. Nothing listens
// before a stream is started or after it is stopped. Real implementation: the
// monitor of the default output through the PulseAudio client library, also
// served by PipeWire (platform/linux/audio); fake:
// platform/fake/fake_audio_capture.
//
// startCapture may be called from any queue; slices arrive on the queue given
// to it, one at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "base/queue.hpp"

namespace corvane::platform {

enum class PcmSampleFormat { float32, int16 };

// The layout of captured PCM. Interleaved PCM has one buffer holding every
// channel; planar PCM has one buffer per channel.
struct PcmFormat {
  double sampleRate = 48000;
  int channelCount = 2;
  PcmSampleFormat sampleFormat = PcmSampleFormat::float32;
  bool interleaved = true;

  std::size_t bytesPerSample() const { return sampleFormat == PcmSampleFormat::int16 ? 2 : 4; }
  // Bytes of one frame in one buffer.
  std::size_t bytesPerFrame() const {
    return interleaved ? bytesPerSample() * static_cast<std::size_t>(channelCount > 0 ? channelCount : 0)
                       : bytesPerSample();
  }
  std::size_t bufferCount() const { return interleaved ? 1 : static_cast<std::size_t>(channelCount > 0 ? channelCount : 0); }
  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// One slice of captured audio as the capture cut it (its length is the
// capture's business, not the consumer's).
struct AudioSlice {
  PcmFormat format;
  std::int64_t frameCount = 0;
  // format.bufferCount() buffers of frameCount * format.bytesPerFrame() bytes.
  std::vector<base::Bytes> buffers;
  // Host media clock (Clock::hostTime) of the slice's first frame, seconds.
  double presentationTime = 0;
};

struct AudioCaptureConfiguration {
  int sampleRate = 48000;
  int channelCount = 2;
  // The helper plays no sound of its own; a back end that could capture it
  // leaves it out.
  bool excludesCurrentProcessAudio = true;
  friend bool operator==(const AudioCaptureConfiguration&, const AudioCaptureConfiguration&) = default;
};

class AudioCaptureStream {
 public:
  // Destroying a stream stops it.
  virtual ~AudioCaptureStream() = default;
  // Stops listening; once it returns no slice is delivered any more. Safe to
  // call more than once.
  virtual void stop() = 0;
};

using AudioCaptureStreamPtr = std::shared_ptr<AudioCaptureStream>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // Starts capturing system audio and delivers every slice to `onSlice` on
  // `queue`. A back end without a sound server yet keeps looking for one, so
  // the stream starts delivering when one appears; it never fails loudly.
  virtual AudioCaptureStreamPtr startCapture(const AudioCaptureConfiguration& configuration,
                                             std::function<void(AudioSlice)> onSlice, base::QueuePtr queue) = 0;
};

}  // namespace corvane::platform
