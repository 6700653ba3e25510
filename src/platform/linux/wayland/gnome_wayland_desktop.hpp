#pragma once

// The GNOME Wayland back end as a whole: finds out whether the helper runs in
// a GNOME Wayland session, and builds every service that depends on the
// display server (input, displays, clipboard, privacy, capture, snapshots, display
// wake)
// on one session bus connection, one display configuration and one
// remote-desktop session. Called once at start on the main thread by the
// Linux environment.

#include <memory>
#include <string>

#include "base/queue.hpp"
#include "platform/display_change_notifier.hpp"
#include "platform/display_layout.hpp"
#include "platform/event_poster.hpp"
#include "platform/linux/wayland/wayland_event_poster.hpp"
#include "platform/pasteboard.hpp"
#include "platform/power.hpp"
#include "platform/privacy.hpp"
#include "platform/screen_capture.hpp"
#include "platform/screenshot_source.hpp"

namespace corvane::platform::wayland {

// Whether this process runs in a Wayland session ($WAYLAND_DISPLAY, or
// $XDG_SESSION_TYPE "wayland").
bool inWaylandSession();

// Whether the session bus offers Mutter's remote-desktop, screen-cast and
// display-configuration interfaces; otherwise what is missing, in words for
// the status line.
bool gnomeInterfacesPresent(std::string* missing);

struct GnomeWaylandServices {
  std::shared_ptr<EventPoster> eventPoster;
  std::shared_ptr<DisplayLayout> displayLayout;
  std::shared_ptr<DisplayChangeNotifier> displayChanges;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Privacy> privacy;
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<ScreenshotSource> screenshotSource;
  std::shared_ptr<Power> power;
};

// Builds the services; false with the reason when the session bus or
// Mutter's interfaces cannot be reached. The clipboard stays null when the
// compositor refuses to share it.
bool openGnomeWayland(base::QueuePtr screenshotQueue, std::shared_ptr<ProcessRunner> runner,
                      WaylandEventPosterOptions posterOptions, GnomeWaylandServices* out, std::string* error);

}  // namespace corvane::platform::wayland
