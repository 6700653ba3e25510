/*
 * Moves a platform window over the target display and positions the laser dot inside it. update()
 * shows the dot and re-arms a delayed hide; hide() fades it out and schedules the window's
 * removal. Both set isShown_, which the removal reads only when it fires, so a dot shown again by
 * then stays up.
 */
#include "context/laser_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "platform/laser_window.hpp"

namespace corvane::context {

std::shared_ptr<LaserOverlay> LaserOverlay::create(base::Runtime& runtime,
                                                   std::shared_ptr<platform::LaserWindow> window,
                                                   std::shared_ptr<platform::DisplayLayout> displays) {
  return std::shared_ptr<LaserOverlay>(new LaserOverlay(runtime, std::move(window), std::move(displays)));
}

LaserOverlay::LaserOverlay(base::Runtime& runtime, std::shared_ptr<platform::LaserWindow> window,
                           std::shared_ptr<platform::DisplayLayout> displays)
    : mainQueue_(runtime.mainQueue()), window_(std::move(window)), displays_(std::move(displays)) {}

LaserOverlay::~LaserOverlay() {
  hideWork_.cancel();
  if (window_) window_->orderOut();
}

void LaserOverlay::update(bool visible, platform::DisplayId display, double x, double y) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!visible) {
    hide();
    return;
  }
  // Returning here also leaves a pending hide running, so bad coordinates do not prolong the dot.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  if (!window_ || !displays_) return;
  platform::Rect screen = displays_->bounds(display);
  if (screen.isEmpty()) screen = displays_->bounds(displays_->mainDisplay());
  if (screen.isEmpty()) return;

  if (currentDisplay_ != display || window_->frame() != screen) {
    window_->setFrame(screen);
    currentDisplay_ = display;
  }
  // The phone's y grows downward from the top edge, as the window's does.
  const double cx = std::clamp(x, 0.0, 1.0);
  const double cy = std::clamp(y, 0.0, 1.0);
  // The position is relative to the window, so the display's origin is not added: (0.25, 0.5) on a
  // 1920 by 1080 display gives (480, 540).
  window_->setDotPosition({screen.width * cx, screen.height * cy});
  if (!window_->isVisible()) window_->orderFront();
  isShown_ = true;
  window_->fadeDot(1, kLaserFadeSeconds);

  // Without the cancel, the hide queued by an earlier update would still fire at its own deadline
  // and cut this one short.
  hideWork_.cancel();
  hideWork_ = mainQueue_->asyncAfter(kLaserAutoHideSeconds,
                                     base::weakCallback(weak_from_this(), [](LaserOverlay& self) { self.hide(); }));
}

void LaserOverlay::hide() {
  CORVANE_ASSERT_ON(mainQueue_);
  hideWork_.cancel();
  isShown_ = false;
  if (!window_) return;
  window_->fadeDot(0, kLaserFadeSeconds);
  // An update within the fade keeps the window on screen.
  mainQueue_->asyncAfter(kLaserOrderOutSeconds, base::weakCallback(weak_from_this(), [](LaserOverlay& self) {
                           if (!self.isShown_) self.window_->orderOut();
                         }));
}

}  // namespace corvane::context
