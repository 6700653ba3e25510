#pragma once

// AudioEncoder: turns captured system audio into AAC packets for one stream.
// PCM is staged into blocks of exactly 1024 frames whatever the capture's
// slicing; every (re)built encoder announces itself with one kind 6
// configuration packet, then each block becomes one kind 7 packet stamped
// with milliseconds since that build. At most six audio packets wait in the
// channel: a block that finds six outstanding is skipped, leaving a gap in
// the timeline rather than shifting it, so audio never queues behind a slow
// channel. The same holds for audio the capture lost: the timeline follows
// the slices' capture-clock times in whole blocks. Every failure is silent.
//
// Owned by the streamer and used only on its audio queue
// ("pallimo.audio-capture"); packet completions may arrive on any thread and
// touch only the small locked in-flight record, which they keep alive
// themselves. Stop is final.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "platform/aac_encoder.hpp"
#include "platform/audio_capture.hpp"

namespace corvane::streaming {

// Kind 6 payload: rate (u32), channels (u8), frames per packet (u32), cookie
// length (u16) and the cookie (cut at 65 535 bytes).
base::Bytes audioConfigPayload(std::uint32_t sampleRate, std::uint8_t channels, std::uint32_t framesPerPacket,
                               std::span<const std::uint8_t> cookie);

inline constexpr std::int64_t kMinAudioBitrateKbps = 32;
inline constexpr std::int64_t kMaxAudioBitrateKbps = 256;
inline constexpr int kMaxAudioPacketsInFlight = 6;

std::int64_t clampAudioBitrateKbps(std::int64_t kbps);

class AudioEncoder {
 public:
  using PacketCompletion = std::function<void()>;
  using PacketHandler = std::function<void(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion)>;

  AudioEncoder(std::shared_ptr<platform::AacEncoderFactory> encoders, std::int64_t bitrateKbps);
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Where packets go; set by the streamer right after construction.
  PacketHandler onPacket;

  // One captured slice.
  void append(const platform::AudioSlice& slice);

  // Final: later slices produce nothing, not even a configuration.
  void stop();

  // Changes the running encoder's bitrate in place (no new configuration
  // packet). bitrateKbps() keeps its first value, so a rebuild returns to it.
  void setBitrate(std::int64_t kbps);

  std::int64_t bitrateKbps() const { return bitrateKbps_; }

  // Drops the encoder and whatever is staged; the next slice builds anew.
  void reset();

 private:
  struct InFlightState {
    std::mutex mutex;
    int count = 0;
    bool stopped = false;
  };

  bool isStopped() const;
  bool setUpEncoder(const platform::PcmFormat& format);
  void encodeStaged(double sampleRate);
  // Audio the capture lost (a slice that starts a whole block or more after
  // where the timeline stands on the capture clock) leaves a gap of whole
  // blocks, as skipped blocks do, so the timeline stays within one block of
  // the capture clock and so of the picture.
  void followCaptureClock(const platform::AudioSlice& slice);

  const std::shared_ptr<platform::AacEncoderFactory> encoders_;
  const std::int64_t bitrateKbps_;
  const std::shared_ptr<InFlightState> inFlightState_ = std::make_shared<InFlightState>();
  std::unique_ptr<platform::AacEncoder> encoder_;
  std::optional<platform::PcmFormat> inputFormat_;
  std::vector<base::Bytes> stagingBuffer_;
  std::int64_t stagingFilled_ = 0;
  std::int64_t samplesEncoded_ = 0;
  // Capture-clock time of timeline position 0.
  std::optional<double> timelineOrigin_;
};

}  // namespace corvane::streaming
