#pragma once

// LaserOverlay: the phone's laser pointer on this computer's screen. Each
// `laser` message moves a glowing red dot on the active display (fractions
// of the display, y from the top edge, clamped to the display); the dot fades
// in and out and hides itself kLaserAutoHideSeconds after the last update.
// The drawing is the platform's LaserWindow: a click-through window above
// everything that never appears in a snapshot.
//
// One overlay, made by the server. Main queue only; the automatic hide and
// the ordering out are main-queue work.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "platform/display_layout.hpp"

namespace corvane::platform {
class LaserWindow;
}

namespace corvane::context {

inline constexpr double kLaserFadeSeconds = 0.18;
inline constexpr double kLaserAutoHideSeconds = 2.5;
// The window leaves the screen this long after the fade-out began.
inline constexpr double kLaserOrderOutSeconds = 0.25;

class LaserOverlay : public std::enable_shared_from_this<LaserOverlay> {
 public:
  static std::shared_ptr<LaserOverlay> create(base::Runtime& runtime, std::shared_ptr<platform::LaserWindow> window,
                                              std::shared_ptr<platform::DisplayLayout> displays);
  ~LaserOverlay();

  // Shows the dot at (x, y) of `display` (the main display when that one is
  // gone), or hides it when `visible` is false. NaN or infinite coordinates
  // change nothing.
  void update(bool visible, platform::DisplayId display, double x, double y);
  // Fades the dot out and takes the window off the screen.
  void hide();

 private:
  LaserOverlay(base::Runtime& runtime, std::shared_ptr<platform::LaserWindow> window,
               std::shared_ptr<platform::DisplayLayout> displays);

  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::LaserWindow> window_;
  const std::shared_ptr<platform::DisplayLayout> displays_;
  base::WorkItem hideWork_;
  std::optional<platform::DisplayId> currentDisplay_;
  bool isShown_ = false;
};

}  // namespace corvane::context
