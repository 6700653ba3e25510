/*
 * Takes single pictures of one monitor, opening a new X connection in each call and keeping only
 * the display name between calls. capture() looks up the monitor, hands the connection to a
 * short-lived XcbScreenGrabber, reads the monitor's rectangle while this process's own windows are
 * hidden, and scales the result into a newly allocated buffer. Failing to connect, to find a
 * monitor, to read or to scale is returned as a ScreenshotFailure with its reason.
 */
#include "platform/linux/x11/xcb_screenshot_source.hpp"

#include "platform/linux/x11/randr_monitors.hpp"
#include "platform/linux/media/swscale_converter.hpp"
#include "platform/linux/x11/xcb_connection.hpp"
#include "platform/linux/x11/own_windows.hpp"
#include "platform/linux/x11/xcb_screen_grabber.hpp"

namespace corvane::platform::x11 {

using media::ImageLayout;
using media::ImagePlanes;
using media::SwscaleConverter;

XcbScreenshotSource::XcbScreenshotSource(std::string displayName) : displayName_(std::move(displayName)) {}

std::variant<std::vector<ScreenshotDisplay>, ScreenshotFailure> XcbScreenshotSource::displays() {
  std::string error;
  auto connection = XcbConnection::open(displayName_, &error);
  if (!connection) return ScreenshotFailure{error};
  std::vector<ScreenshotDisplay> result;
  for (const auto& monitor : enumerateMonitors(*connection)) {
    // On X11 a point is a pixel.
    result.push_back({monitor.id, static_cast<double>(monitor.width), static_cast<double>(monitor.height), 1.0});
  }
  return result;
}

std::variant<PixelBufferPtr, ScreenshotFailure> XcbScreenshotSource::capture(std::uint32_t displayID, int width,
                                                                               int height) {
  if (width < 1 || height < 1) return ScreenshotFailure{"empty picture size"};
  std::string error;
  auto connection = XcbConnection::open(displayName_, &error);
  if (!connection) return ScreenshotFailure{error};
  // The layout has to be read here, since `connection` is null once it has moved into the grabber.
  const auto monitors = enumerateMonitors(*connection);
  const MonitorInfo* monitor = chooseMonitor(monitors, displayID);
  if (monitor == nullptr) return ScreenshotFailure{"no monitor to capture"};

  XcbScreenGrabber grabber(std::move(connection));
  const PixelRect rect{monitor->x, monitor->y, monitor->width, monitor->height};
  // The helper's own windows (the laser dot) never appear in a snapshot.
  XcbScreenGrabber::Image image;
  OwnWindows::whileHidden([&] { image = grabber.grab(rect, /*withCursor=*/false); });
  if (image.pixels == nullptr) return ScreenshotFailure{"the X server refused to read the screen"};

  auto picture = PixelBuffer::allocate(width, height, PixelFormat::bgra);
  ImagePlanes planes;
  planes.data[0] = picture->plane(0).data;
  planes.stride[0] = static_cast<int>(picture->plane(0).bytesPerRow);
  SwscaleConverter converter;
  // The source size comes from the image, not from the monitor, because grab() may have clipped
  // the rectangle. The pixels belong to `grabber`, which must stay alive until the conversion is
  // done.
  if (!converter.convert(image.pixels, image.stride, image.width, image.height, ImageLayout::bgra, width, height,
                         planes)) {
    return ScreenshotFailure{"the picture could not be scaled"};
  }
  return PixelBufferPtr(std::move(picture));
}

}  // namespace corvane::platform::x11
