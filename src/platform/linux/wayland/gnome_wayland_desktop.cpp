/*
 * Detects a GNOME Wayland session and wires up the services for it. openGnomeWayland() first
 * probes the bus names, then opens the connection that the services share, and builds the display
 * configuration and remote-desktop session before the objects that take them.
 */
#include "platform/linux/wayland/gnome_wayland_desktop.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_change_notifier.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_clipboard.hpp"
#include "platform/linux/wayland/wayland_display_layout.hpp"
#include "platform/linux/wayland/wayland_power.hpp"
#include "platform/linux/wayland/wayland_privacy.hpp"
#include "platform/linux/wayland/wayland_screen_capture.hpp"
#include "platform/linux/wayland/wayland_screenshot_source.hpp"

namespace corvane::platform::wayland {

// Either variable is enough. An empty WAYLAND_DISPLAY counts as unset, while the session type must
// match exactly.
bool inWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

bool gnomeInterfacesPresent(std::string* missing) {
  std::string error;
  auto bus = MutterBus::connect(&error);
  if (!bus) {
    if (missing) *missing = error;
    return false;
  }
  std::string absent;
  // Goes through all the names instead of stopping at the first gap, so the message lists
  // everything absent, separated by commas.
  for (const char* name : {kMutterRemoteDesktopName, kMutterScreenCastName, kMutterDisplayConfigName}) {
    if (bus->hasOwner(name)) continue;
    absent += absent.empty() ? "" : ", ";
    absent += name;
  }
  if (absent.empty()) return true;
  if (missing) *missing = "the session bus has no " + absent;
  return false;
}

bool openGnomeWayland(base::QueuePtr screenshotQueue, std::shared_ptr<ProcessRunner> runner,
                      WaylandEventPosterOptions posterOptions, GnomeWaylandServices* out, std::string* error) {
  // The probe uses a connection of its own, which closes when it returns; the services get the one
  // opened next.
  if (!gnomeInterfacesPresent(error)) return false;
  auto bus = MutterBus::connect(error);
  if (!bus) return false;
  auto displays = MutterDisplayConfig::create(bus, error);
  if (!displays) return false;
  auto session = MutterRemoteDesktop::create(bus, displays);
  // Every failure returns before this point, so `out` is either left untouched or filled in.
  out->eventPoster = std::make_shared<WaylandEventPoster>(session, std::move(runner), std::move(posterOptions));
  out->displayLayout = std::make_shared<WaylandDisplayLayout>(displays, session);
  out->displayChanges = std::make_shared<MutterDisplayChangeNotifier>(displays);
  out->pasteboard = WaylandClipboard::open(session);
  out->power = std::make_shared<WaylandPower>(session);
  out->privacy = std::make_shared<WaylandPrivacy>(bus, session);
  auto capture = std::make_shared<WaylandScreenCapture>(bus, displays);
  // The capture holds this callback, and a strong reference in it would keep the remote-desktop
  // session alive. Once the session is gone, a repaint request does nothing.
  std::weak_ptr<MutterRemoteDesktop> weakSession = session;
  capture->setRepaintRequest([weakSession] {
    if (auto s = weakSession.lock()) s->nudgePointer();
  });
  out->screenCapture = capture;
  out->screenshotSource = std::make_shared<WaylandScreenshotSource>(bus, displays, std::move(screenshotQueue));
  return true;
}

}  // namespace corvane::platform::wayland
