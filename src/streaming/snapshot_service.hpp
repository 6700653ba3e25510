#pragma once

// One still JPEG of a display for the phone's snapshot request, independent
// of any stream. Stateless; capture() blocks while the picture is taken and
// encoded, so the session runs it on a background queue. Several snapshots
// may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "platform/jpeg_encoder.hpp"
#include "platform/screenshot_source.hpp"

namespace corvane::streaming {

struct SnapshotError {
  enum class Kind { noDisplay, encodingFailed, platform };
  Kind kind = Kind::platform;
  std::string description;  // the window system's text, for `platform`
};

struct SnapshotSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const SnapshotSize&, const SnapshotSize&) = default;
};

class SnapshotService {
 public:
  // Results larger than this are re-encoded at lower qualities.
  static constexpr std::size_t kSizeLimit = 2'500'000;
  static constexpr double kQualityStep = 0.15;
  static constexpr double kMinimumQuality = 0.35;

  // The picture size for a display of `pointWidth` x `pointHeight` points at
  // `scale` pixels per point when the phone asks for at most `maxWidth`
  // pixels: never below 640 pixels wide unless the display itself is
  // narrower, aspect kept, both sides rounded down to even. Nothing for a
  // display smaller than a point.
  static std::optional<SnapshotSize> pictureSize(double pointWidth, double pointHeight, double scale,
                                                 std::int64_t maxWidth);

  // Shoots `displayID` (the first display when it is not connected) and
  // returns its JPEG, lowering the quality in steps while the file is larger
  // than the limit.
  static std::variant<base::Bytes, SnapshotError> capture(platform::ScreenshotSource& source,
                                                          platform::JpegEncoder& encoder, std::uint32_t displayID,
                                                          std::int64_t maxWidth, double quality);

  // Encodes one picture; encodingFailed when the encoder gives nothing.
  static std::variant<base::Bytes, SnapshotError> jpegData(platform::JpegEncoder& encoder,
                                                           const platform::PixelBuffer& picture, double quality);
};

}  // namespace corvane::streaming
