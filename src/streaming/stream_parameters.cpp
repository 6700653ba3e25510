/*
 * Turns the requested stream settings into concrete numbers for the capture service and the video
 * encoder. The rate, interval and bitrate helpers each bound or default one setting, and the two
 * builders fill whole property sets from them, so capture and encoder work from the same clamped
 * frame rate. No state is kept between calls.
 */
#include "streaming/stream_parameters.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::streaming {

namespace {
constexpr std::int64_t kMinFrameRate = 5;
constexpr std::int64_t kMaxFrameRate = 60;
constexpr std::int64_t kDefaultBitrateKbps = 8000;
constexpr std::int64_t kMinAverageBitrate = 1'500'000;
// Phones ask for kilobits; anything beyond this is not a real request and
// would overflow the arithmetic.
constexpr std::int64_t kMaxBitrateKbps = 10'000'000;
}  // namespace

int captureFrameRate(const protocol::StreamSettings& settings) {
  // The clamp runs on the 64-bit value before the narrowing, so a huge request becomes 60 instead
  // of a truncated int. The result is never zero, which the division in captureConfiguration
  // relies on.
  return static_cast<int>(std::clamp(settings.fps, kMinFrameRate, kMaxFrameRate));
}

int keyframeInterval(const protocol::StreamSettings& settings) {
  // The threshold looks at the requested fps but the product uses the clamped one: 120 gives 3 *
  // 60 = 180 frames, 20 gives 60, and 19 also gives 60.
  return settings.fps >= 20 ? 3 * captureFrameRate(settings) : 60;
}

std::int64_t averageBitrate(const protocol::StreamSettings& settings) {
  // Clamped on both sides before the multiplication: a hostile -9e15 must
  // give the floor, not a product that overflows.
  const std::int64_t kbps = std::clamp<std::int64_t>(settings.bitrateKbps.value_or(kDefaultBitrateKbps), 0,
                                                      kMaxBitrateKbps);
  // A request of 1000 kbps gives 1,000,000 and is raised to the floor of 1,500,000. The largest
  // product is 10,000,000,000, which needs the 64-bit type.
  return std::max(kbps * 1000, kMinAverageBitrate);
}

platform::DataRateLimit dataRateLimit(std::int64_t averageBitRate) {
  // The factor 0.125 turns bits into bytes: 8,000,000 bits per second gives 3,000,000 bytes per
  // 1.0 second window.
  return {static_cast<std::int64_t>(static_cast<double>(averageBitRate) * 0.125 * 3.0), 1.0};
}

platform::VideoEncoderProperties encoderProperties(const protocol::StreamSettings& settings,
                                                   platform::VideoCodec codec) {
  platform::VideoEncoderProperties p;
  p.realTime = true;
  p.profile = codec == platform::VideoCodec::hevc ? platform::VideoEncoderProperties::Profile::hevcMain
                                                  : platform::VideoEncoderProperties::Profile::h264High;
  p.allowFrameReordering = false;
  p.maxFrameDelayCount = 0;
  p.maxKeyFrameInterval = keyframeInterval(settings);
  p.maxKeyFrameIntervalDuration = 3.0;
  p.expectedFrameRate = captureFrameRate(settings);
  p.averageBitRate = averageBitrate(settings);
  // Derived from the bitrate set just above, so that assignment has to come first.
  p.dataRateLimit = dataRateLimit(p.averageBitRate);
  p.prioritizeEncodingSpeedOverQuality = false;
  p.bt709 = true;
  return p;
}

platform::CaptureConfiguration captureConfiguration(const protocol::StreamSettings& settings, EncodedSize size,
                                                    platform::PixelFormat format,
                                                    std::optional<platform::Rect> sourceRect) {
  platform::CaptureConfiguration c;
  c.width = size.width;
  c.height = size.height;
  c.minimumFrameInterval = 1.0 / captureFrameRate(settings);
  c.showsCursor = true;
  c.pixelFormat = format;
  c.queueDepth = 4;
  c.scalesToFit = true;
  c.sourceRect = sourceRect;
  return c;
}

std::uint64_t timelineMilliseconds(double first, double pts) {
  const double ms = (pts - first) * 1000.0;
  // The finite check is needed as well as the comparison, because NaN <= 0 is false and NaN would
  // otherwise reach the integer conversion.
  if (!std::isfinite(ms) || ms <= 0) return 0;
  // 2^63 ms is beyond any stream; the cap keeps the conversion defined.
  return static_cast<std::uint64_t>(std::round(std::min(ms, 9.2e18)));
}

}  // namespace corvane::streaming
