#pragma once

// What a StreamSettings means for capture and encoding: the frame rate, the
// keyframe interval, the bitrate and its hard limit, the encoder's property
// set and the capture configuration, plus the millisecond timeline of frame
// packets. Pure functions, any queue.

#include <cstdint>
#include <optional>

#include "platform/geometry.hpp"
#include "platform/screen_capture.hpp"
#include "platform/video_encoder.hpp"
#include "protocol/messages.hpp"
#include "streaming/encoded_size.hpp"

namespace corvane::streaming {

// fps clamped to 5..60: the capture rate and the encoder's expected rate.
int captureFrameRate(const protocol::StreamSettings& settings);

// 3 x the capture rate when the requested fps is at least 20, else 60 frames.
int keyframeInterval(const protocol::StreamSettings& settings);

// max(bitrateKbps (8000 when absent) x 1000, 1 500 000) bits per second: the
// encoder's starting bitrate and the adaptive bitrate's ceiling.
std::int64_t averageBitrate(const protocol::StreamSettings& settings);

// Three times the average rate within any second.
platform::DataRateLimit dataRateLimit(std::int64_t averageBitRate);

platform::VideoEncoderProperties encoderProperties(const protocol::StreamSettings& settings,
                                                   platform::VideoCodec codec);

platform::CaptureConfiguration captureConfiguration(const protocol::StreamSettings& settings, EncodedSize size,
                                                    platform::PixelFormat format,
                                                    std::optional<platform::Rect> sourceRect);

// Milliseconds from `first` to `pts` (seconds), rounded half away from zero;
// negative or non-finite differences give 0.
std::uint64_t timelineMilliseconds(double first, double pts);

}  // namespace corvane::streaming
