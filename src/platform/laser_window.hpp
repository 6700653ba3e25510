#pragma once

// LaserWindow: the laser pointer's overlay: a borderless window that covers
// one display, floats above every other window, never takes input (clicks
// pass through to the windows beneath) and never appears in a snapshot, and
// draws a glowing red dot. The overlay logic (context/laser_overlay) decides
// where the dot is and when it shows; the window only draws.
//
// Main queue. The window is created on first use and then reused; it is only
// ordered in and out. Real implementation: an X11 override-redirect window
// (platform/linux/x11); fake: platform/fake.

#include "platform/geometry.hpp"

namespace corvane::platform {

class LaserWindow {
 public:
  virtual ~LaserWindow() = default;

  // The window's frame in the global display space (a whole display).
  virtual Rect frame() = 0;
  virtual void setFrame(const Rect& frame) = 0;

  // Centre of the dot in window coordinates (points from the window's
  // top-left corner); the dot jumps there without sliding.
  virtual void setDotPosition(Point centre) = 0;

  // Animates the dot's opacity (glow and core together) to `opacity` over
  // `seconds`.
  virtual void fadeDot(double opacity, double seconds) = 0;

  virtual bool isVisible() = 0;
  // Shows the window above every other window without activating it.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
};

}  // namespace corvane::platform
