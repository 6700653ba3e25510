/*
 * Turns interleaved PCM slices into AAC packets stamped with stream time. append rebuilds the
 * encoder through setUpEncoder when the format changes, aligns the sample counter with the capture
 * clock, and fills a staging block that encodeStaged compresses and passes to onPacket. A new
 * encoder announces itself with an audioConfig packet ahead of its AAC packets. The stop flag and
 * the count of packets in flight share one mutex. After stop, append ignores its input, while
 * reset alone lets the next slice start a fresh stream.
 */
#include "streaming/audio/audio_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>

#include "protocol/packet_kind.hpp"
#include "streaming/video_packets.hpp"

namespace corvane::streaming {

namespace {

constexpr std::int64_t kBlockFrames = platform::kAacFramesPerPacket;
constexpr std::size_t kMinPacketCapacity = 2048;
constexpr std::size_t kTimestampSize = 8;

double streamRate(double inputRate) { return inputRate > 0 && std::isfinite(inputRate) ? inputRate : 48000.0; }

}  // namespace

std::int64_t clampAudioBitrateKbps(std::int64_t kbps) {
  return std::clamp(kbps, kMinAudioBitrateKbps, kMaxAudioBitrateKbps);
}

// Layout: sample rate in bytes 0 to 3, channels in 4, frames per packet in 5 to 8, cookie length
// in 9 and 10, cookie from 11. The length field has 16 bits, so a longer cookie is cut at 65535
// bytes.
base::Bytes audioConfigPayload(std::uint32_t sampleRate, std::uint8_t channels, std::uint32_t framesPerPacket,
                               std::span<const std::uint8_t> cookie) {
  const std::size_t length = std::min<std::size_t>(cookie.size(), 65535);
  base::Bytes out(11 + length);
  base::putU32(out.data(), sampleRate);
  out[4] = channels;
  base::putU32(out.data() + 5, framesPerPacket);
  base::putU16(out.data() + 9, static_cast<std::uint16_t>(length));
  if (length > 0) std::memcpy(out.data() + 11, cookie.data(), length);
  return out;
}

AudioEncoder::AudioEncoder(std::shared_ptr<platform::AacEncoderFactory> encoders, std::int64_t bitrateKbps)
    : encoders_(std::move(encoders)), bitrateKbps_(clampAudioBitrateKbps(bitrateKbps)) {}

bool AudioEncoder::isStopped() const {
  std::lock_guard lock(inFlightState_->mutex);
  return inFlightState_->stopped;
}

void AudioEncoder::stop() {
  {
    std::lock_guard lock(inFlightState_->mutex);
    inFlightState_->stopped = true;
  }
  onPacket = nullptr;
  reset();
}

void AudioEncoder::reset() {
  encoder_.reset();
  inputFormat_.reset();
  stagingBuffer_.clear();
  stagingFilled_ = 0;
  samplesEncoded_ = 0;
  timelineOrigin_.reset();
}

void AudioEncoder::setBitrate(std::int64_t kbps) {
  const std::int64_t bitRate = clampAudioBitrateKbps(kbps) * 1000;
  if (encoder_ && encoder_->bitRate() != bitRate) encoder_->setBitRate(bitRate);
}

void AudioEncoder::append(const platform::AudioSlice& slice) {
  if (isStopped()) return;
  // The capture delivers interleaved samples; the encoder reads them as the
  // bytes of one interleaved buffer in their sample format.
  platform::PcmFormat format;
  format.sampleRate = slice.sampleRate;
  format.channelCount = slice.channelCount;
  format.interleaved = true;
  const std::span<const std::uint8_t> bytes = std::visit(
      [&format](const auto& samples) {
        using Sample = typename std::decay_t<decltype(samples)>::value_type;
        format.sampleFormat =
            std::is_same_v<Sample, std::int16_t> ? platform::PcmSampleFormat::int16 : platform::PcmSampleFormat::float32;
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                             samples.size() * sizeof(Sample));
      },
      slice.interleaved);
  const auto n = static_cast<std::int64_t>(slice.frameCount());
  if (n <= 0 || format.channelCount <= 0 || format.sampleRate <= 0) return;
  const std::size_t bytesPerFrame = std::max<std::size_t>(format.bytesPerFrame(), 1);
  // A format change drops any partly filled block, since its bytes are laid out for the old
  // format.
  if (!inputFormat_ || !encoder_ || !(*inputFormat_ == format)) {
    if (!setUpEncoder(format)) return;
  }
  // Has to run before the copy, while stagingFilled_ still marks where this slice's first frame
  // belongs.
  followCaptureClock(slice);
  std::int64_t copied = 0;
  while (copied < n) {
    // With 1024-frame blocks and 480-frame slices, the third slice gives 64 frames to complete the
    // block and its other 416 open the next.
    const std::int64_t chunk = std::min(n - copied, kBlockFrames - stagingFilled_);
    if (!stagingBuffer_.empty()) {
      std::memcpy(stagingBuffer_[0].data() + static_cast<std::size_t>(stagingFilled_) * bytesPerFrame,
                  bytes.data() + static_cast<std::size_t>(copied) * bytesPerFrame,
                  static_cast<std::size_t>(chunk) * bytesPerFrame);
    }
    stagingFilled_ += chunk;
    copied += chunk;
    if (stagingFilled_ == kBlockFrames) {
      encodeStaged(format.sampleRate);
      stagingFilled_ = 0;
      // onPacket may have stopped us (the receiver tore the stream down).
      if (!encoder_) return;
    }
  }
}

bool AudioEncoder::setUpEncoder(const platform::PcmFormat& format) {
  reset();
  if (!encoders_) return false;
  platform::AacEncoderSettings settings;
  settings.input = format;
  settings.channelCount = format.channelCount < 2 ? 1 : 2;
  settings.sampleRate = streamRate(format.sampleRate);
  settings.bitRate = bitrateKbps_ * 1000;
  auto encoder = encoders_->create(settings);
  if (!encoder) return false;
  encoder->setBitRate(bitrateKbps_ * 1000);
  const base::Bytes cookie = encoder->magicCookie();
  const auto rate = static_cast<std::uint32_t>(std::lround(settings.sampleRate));
  base::Bytes config = audioConfigPayload(rate, static_cast<std::uint8_t>(settings.channelCount),
                                          static_cast<std::uint32_t>(kBlockFrames), cookie);

  encoder_ = std::move(encoder);
  inputFormat_ = format;
  stagingBuffer_.assign(format.bufferCount(), base::Bytes(static_cast<std::size_t>(kBlockFrames) * format.bytesPerFrame()));
  stagingFilled_ = 0;
  // Called once the members are set, so if the receiver calls stop from here, nothing below undoes
  // its reset. The release is empty because config packets are not counted in flight.
  if (onPacket) {
    onPacket(static_cast<std::uint8_t>(protocol::PacketKind::audioConfig), base::SharedBuffer(std::move(config)), [] {});
  }
  return true;
}

void AudioEncoder::followCaptureClock(const platform::AudioSlice& slice) {
  const double rate = streamRate(slice.sampleRate);
  const double position = static_cast<double>(samplesEncoded_ + stagingFilled_) / rate;
  if (!timelineOrigin_) {
    // The first slice ties stream position to its presentation time; later slices are measured
    // against that.
    timelineOrigin_ = slice.presentationTime - position;
    return;
  }
  const double late = slice.presentationTime - (*timelineOrigin_ + position);
  // Only whole missing blocks are made up. At 48000 Hz with 1024-frame blocks, 0.05 s late is 2400
  // frames, so the counter jumps 2 blocks, or 2048 frames, and the other 352 remain as lateness
  // for the next slice. An early slice gives a negative count and never moves time back.
  const auto blocks = static_cast<std::int64_t>(std::floor(late * rate / static_cast<double>(kBlockFrames)));
  if (blocks >= 1) samplesEncoded_ += blocks * kBlockFrames;
}

void AudioEncoder::encodeStaged(double sampleRate) {
  if (!encoder_ || stagingBuffer_.empty() || !onPacket) return;
  bool skipped = false;
  {
    std::lock_guard lock(inFlightState_->mutex);
    // The stop flag is read again under the lock that claims the slot, so a stop since append's
    // check is seen and the count cannot pass the limit.
    if (inFlightState_->stopped || inFlightState_->count >= kMaxAudioPacketsInFlight) {
      skipped = true;
    } else {
      ++inFlightState_->count;
    }
  }
  const double ms = std::round(static_cast<double>(samplesEncoded_) / std::max(sampleRate, 1.0) * 1000.0);
  // Advances even for a skipped block, so a drop leaves a gap in time and later packets keep their
  // proper stamps. The stamp belongs to the block's first frame: 2048 frames at 48000 Hz gives 43
  // ms.
  samplesEncoded_ += kBlockFrames;
  if (skipped) return;

  std::vector<std::span<const std::uint8_t>> input;
  input.reserve(stagingBuffer_.size());
  for (const auto& buffer : stagingBuffer_) input.emplace_back(buffer);
  const std::size_t capacity = std::max(encoder_->maximumOutputPacketSize(), kMinPacketCapacity);
  base::Bytes storage;
  storage.reserve(kPacketHeadroom + kTimestampSize + capacity);
  storage.resize(kPacketHeadroom + kTimestampSize);
  base::putU64(storage.data() + kPacketHeadroom, static_cast<std::uint64_t>(ms));
  const int status = encoder_->encode(input, capacity, storage);
  // Captures the state rather than this, so running it does not touch the encoder. A claimed slot
  // is given back here when encoding fails or yields nothing; otherwise the receiver of the packet
  // has to call it.
  auto release = [state = inFlightState_] {
    std::lock_guard lock(state->mutex);
    state->count = std::max(state->count - 1, 0);
  };
  if (status != 0 || storage.size() <= kPacketHeadroom + kTimestampSize) {
    release();
    return;
  }
  onPacket(static_cast<std::uint8_t>(protocol::PacketKind::aacPacket),
           base::SharedBuffer::withHeadroom(std::move(storage), kPacketHeadroom), release);
}

}  // namespace corvane::streaming
