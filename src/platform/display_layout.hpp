#pragma once

// The displays of the machine as the pointer sees them, and the pointer
// itself: the active displays with their bounds in the global display space,
// which one is the main display, where the pointer is, and warping it.
// Called on the main queue by the input injector and the server. Real
// implementation: RandR monitors with XQueryPointer/XWarpPointer
// (platform/linux); fake: platform/fake.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.hpp"

namespace corvane::platform {

// Identifies one display for as long as it stays connected. On X11 it is the
// RandR monitor's name atom, the same id screen capture uses.
using DisplayId = std::uint32_t;

struct DisplayBounds {
  DisplayId id = 0;
  Rect bounds;
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

class DisplayLayout {
 public:
  virtual ~DisplayLayout() = default;

  // The active displays in the system's order (the first one wins ties when
  // the pointer is clamped onto a screen). Empty when none can be read.
  virtual std::vector<DisplayBounds> activeDisplays() = 0;

  // The main display (the one whose top-left corner is the origin). Always
  // answers, even when it cannot be read (then with a best guess).
  virtual DisplayId mainDisplay() = 0;

  // The bounds of one display; an empty rectangle when it is gone.
  virtual Rect bounds(DisplayId display) = 0;

  // Where the pointer is now, as the window system reports it; nullopt when
  // it cannot be read.
  virtual std::optional<Point> cursorPosition() = 0;

  // Moves the pointer without generating a motion of a pointing device.
  virtual void warpCursor(Point point) = 0;
};

}  // namespace corvane::platform
