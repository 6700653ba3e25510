/*
 * Sizes, shoots and encodes one still JPEG. The capture path lists the displays, picks one,
 * derives an even pixel size from its point size and scale, and asks the source for a picture of
 * that size. It then encodes that same picture, repeatedly if the file is too big, so a retry
 * costs another encode but not another screenshot. Failures at each stage come back as a
 * SnapshotError in the returned variant.
 */
#include "streaming/snapshot_service.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::streaming {

namespace {
int roundDownToEven(std::int64_t value) { return static_cast<int>(value - (value % 2)); }
}  // namespace

std::optional<SnapshotSize> SnapshotService::pictureSize(double pointWidth, double pointHeight, double scale,
                                                         std::int64_t maxWidth) {
  // The negated comparisons also reject NaN, which would pass a plain `< 1` test.
  if (!(pointWidth >= 1) || !(pointHeight >= 1) || !std::isfinite(pointWidth) || !std::isfinite(pointHeight)) {
    return std::nullopt;
  }
  scale = std::isfinite(scale) ? std::max(scale, 1.0) : 1.0;
  const auto pixelWidth = static_cast<std::int64_t>(std::trunc(pointWidth * scale));
  std::int64_t target;
  // Only a width of one pixel gets here, and rounding that down to even would give 0.
  if (pixelWidth < 2) {
    target = 2;
  } else if (maxWidth > 640) {
    target = std::min(maxWidth, pixelWidth);
  } else {
    // A phone asking for a small picture still gets a legible one.
    target = std::min<std::int64_t>(pixelWidth, 640);
  }
  // Uses the target before it is rounded to even. For 1440 x 900 points at scale 2 and maxWidth
  // 1000, the target is 1000 and the height 625, so the result is 1000 x 624.
  const auto height = static_cast<std::int64_t>(std::trunc(pointHeight * static_cast<double>(target) / pointWidth));
  return SnapshotSize{roundDownToEven(target), std::max(2, roundDownToEven(height))};
}

std::variant<base::Bytes, SnapshotError> SnapshotService::jpegData(platform::JpegEncoder& encoder,
                                                                   const platform::PixelBuffer& picture,
                                                                   double quality) {
  auto bytes = encoder.encode(picture, quality, 0);
  if (!bytes || bytes->empty()) return SnapshotError{SnapshotError::Kind::encodingFailed, {}};
  return std::move(*bytes);
}

std::variant<base::Bytes, SnapshotError> SnapshotService::capture(platform::ScreenshotSource& source,
                                                                  platform::JpegEncoder& encoder,
                                                                  std::uint32_t displayID, std::int64_t maxWidth,
                                                                  double quality) {
  auto listed = source.displays();
  if (auto* failure = std::get_if<platform::ScreenshotFailure>(&listed)) {
    return SnapshotError{SnapshotError::Kind::platform, failure->description};
  }
  const auto& displays = std::get<std::vector<platform::ScreenshotDisplay>>(listed);
  if (displays.empty()) return SnapshotError{SnapshotError::Kind::noDisplay, {}};
  auto display = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == displayID; });
  if (display == displays.end()) display = displays.begin();

  const auto size = pictureSize(display->width, display->height, display->pointPixelScale, maxWidth);
  if (!size) return SnapshotError{SnapshotError::Kind::noDisplay, {}};

  auto shot = source.capture(display->id, size->width, size->height);
  if (auto* failure = std::get_if<platform::ScreenshotFailure>(&shot)) {
    return SnapshotError{SnapshotError::Kind::platform, failure->description};
  }
  const auto& picture = std::get<platform::PixelBufferPtr>(shot);
  if (!picture) return SnapshotError{SnapshotError::Kind::platform, "no picture"};

  auto result = jpegData(encoder, *picture, quality);
  double current = quality;
  // From quality 0.9 the retries use 0.75, 0.6, 0.45 and then 0.35, since 0.3 is clamped; that
  // ends the loop, and the last result is returned even if still over the limit. A failed retry
  // also ends it and returns the error.
  while (std::holds_alternative<base::Bytes>(result) && std::get<base::Bytes>(result).size() > kSizeLimit &&
         current > kMinimumQuality) {
    current -= kQualityStep;
    result = jpegData(encoder, *picture, std::max(current, kMinimumQuality));
  }
  return result;
}

}  // namespace corvane::streaming
