#pragma once

// Where a captured picture goes in an output frame of the configured size:
// kept in shape inside it (with a black border) when the stream scales to
// fit, and the planes the converter writes at that place; and which
// configurations a capture stream can place at all. Shared by the X11 and
// the PipeWire capture streams; used on their capture threads.

#include <optional>

#include "platform/linux/media/swscale_converter.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/screen_capture.hpp"

namespace corvane::platform::media {

// The longest side of a frame a capture stream makes.
inline constexpr int kMaxFrameDimension = 16384;

// Why a stream cannot capture `configuration` from a display of
// displayWidth x displayHeight: a frame size out of range, no queue, or a
// source rectangle outside the display. nullopt when it can.
std::optional<CaptureError> configurationProblem(const CaptureConfiguration& configuration, double displayWidth,
                                                 double displayHeight);

struct FramePlacement {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a srcW x srcH picture lands inside dstW x dstH keeping its shape; even
// offsets and sizes so that NV12 chroma stays aligned. A difference of a pixel
// or two is stretched rather than bordered.
FramePlacement fitInside(int srcW, int srcH, int dstW, int dstH);

// The whole of `frame` unless `scalesToFit`; then fitInside, with the border
// around the picture painted black.
FramePlacement placeInFrame(PixelBuffer& frame, int srcW, int srcH, bool scalesToFit);

// The planes of `frame` (NV12 or BGRA) starting at `place`.
ImagePlanes planesAt(const PixelBuffer& frame, const FramePlacement& place);

}  // namespace corvane::platform::media
