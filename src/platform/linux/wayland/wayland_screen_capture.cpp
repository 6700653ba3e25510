/*
 * Lists the monitors as capturable displays and creates the streams that record them.
 * getShareableContent() first tests whether casting is allowed, then reads the monitor list
 * through screens(); each outcome reaches the completion before the call returns. The other
 * methods skip that test: screens() and mainDisplayID() only read the display configuration, and
 * makeStream() passes its arguments on to PipeWireCaptureStream.
 */
#include "platform/linux/wayland/wayland_screen_capture.hpp"

#include <gio/gio.h>

#include <cmath>

#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/pipewire_capture_stream.hpp"

namespace corvane::platform::wayland {

bool screenCastAllowed(MutterBus& bus, std::string* why) {
  // The null argument stands for an empty options dictionary. Getting any reply is the whole test;
  // on failure the reason is left in why.
  VariantPtr reply = bus.call(kMutterScreenCastName, "/org/gnome/Mutter/ScreenCast", kMutterScreenCastName,
                              "CreateSession", g_variant_new("(a{sv})", nullptr), why);
  if (!reply) return false;
  const gchar* path = nullptr;
  // The & in the format borrows the string from the reply instead of copying it, so path is valid
  // only as long as reply lives.
  g_variant_get(reply.get(), "(&o)", &path);
  // The session was created only as a test. Without this Stop, each check would leave another one
  // open on the compositor.
  if (path) bus.send(kMutterScreenCastName, path, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
  return true;
}

WaylandScreenCapture::WaylandScreenCapture(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> displays)
    : bus_(std::move(bus)), displays_(std::move(displays)) {}

// Carries over the size but not the monitor's position. Static, so the screenshot source can
// describe a monitor the same way without a capture object.
CaptureDisplay WaylandScreenCapture::toCaptureDisplay(const LogicalMonitor& monitor) {
  CaptureDisplay display;
  display.id = monitor.id;
  display.width = monitor.bounds.width;
  display.height = monitor.bounds.height;
  display.pixelWidth = monitor.pixelWidth;
  display.name = monitor.name;
  return display;
}

void WaylandScreenCapture::getShareableContent(std::function<void(ShareableContentResult)> completion) {
  if (!completion) return;
  std::string why;
  if (!screenCastAllowed(*bus_, &why)) {
    completion(CaptureError{CaptureError::Kind::userDeclined, "the compositor refused screen casting: " + why});
    return;
  }
  auto displays = screens();
  // An empty list is reported as a failure and not as a refusal, because casting was just found to
  // be allowed.
  if (displays.empty()) {
    completion(CaptureError{CaptureError::Kind::failed, "the compositor lists no monitor"});
    return;
  }
  completion(std::move(displays));
}

std::vector<CaptureDisplay> WaylandScreenCapture::screens() {
  std::vector<CaptureDisplay> displays;
  for (const auto& m : displays_->monitors()) displays.push_back(toCaptureDisplay(m));
  return displays;
}

std::uint32_t WaylandScreenCapture::mainDisplayID() {
  LogicalMonitor main;
  // Looks up id 0, which stands for the primary monitor, and returns 0 when there is none.
  return displays_->find(0, &main) ? main.id : 0;
}

std::variant<CaptureStreamPtr, CaptureError> WaylandScreenCapture::makeStream(const CaptureDisplay& display,
                                                                            const CaptureConfiguration& configuration,
                                                                            CaptureHandlers handlers,
                                                                            base::QueuePtr screenQueue) {
  return PipeWireCaptureStream::create(bus_, displays_, display, configuration, std::move(handlers),
                                       std::move(screenQueue), requestRepaint_);
}

}  // namespace corvane::platform::wayland
