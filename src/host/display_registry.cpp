/*
 * Holds the display list and the active display's id, and lets the owner change them through calls
 * that differ in how much they check. A change reported by the window system does not touch the
 * list: it only raises onLayoutChanged, and the new list arrives when the owner hands it to
 * replaceDisplays.
 */
#include "host/display_registry.hpp"

#include <algorithm>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "platform/display_change_notifier.hpp"
#include "platform/display_layout.hpp"
#include "platform/screen_capture.hpp"

namespace corvane::host {

std::shared_ptr<DisplayRegistry> DisplayRegistry::create(base::Runtime& runtime, const platform::InputServices& input,
                                                         std::shared_ptr<platform::ScreenCapture> screenCapture) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because start() uses weak_from_this().
  return std::shared_ptr<DisplayRegistry>(new DisplayRegistry(runtime, input, std::move(screenCapture)));
}

DisplayRegistry::DisplayRegistry(base::Runtime& runtime, const platform::InputServices& input,
                                 std::shared_ptr<platform::ScreenCapture> screenCapture)
    : mainQueue_(runtime.mainQueue()),
      layout_(input.displayLayout),
      changes_(input.displayChanges),
      screenCapture_(std::move(screenCapture)) {}

DisplayRegistry::~DisplayRegistry() {
  if (watching_ && changes_) changes_->stop();
}

void DisplayRegistry::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  // Set before the early return, so an active display is chosen even without a change notifier. A
  // repeated start() resets it to the main display but does not watch twice.
  activeDisplayID_ = mainDisplayID();
  if (!changes_ || watching_) return;
  // The result is kept: if watching did not begin, stop() has nothing to undo and a later start()
  // tries again.
  watching_ = changes_->start(mainQueue_, [weak = weak_from_this(), queue = mainQueue_] {
    // The list is read in a task of its own, after whatever the main queue
    // is doing now.
    queue->async(base::weakCallback(weak, [](DisplayRegistry& self) {
      // Tested when the task runs, because stop() may have cleared the callback while the task was
      // queued.
      if (self.onLayoutChanged) self.onLayoutChanged();
    }));
  });
}

void DisplayRegistry::stop() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (watching_ && changes_) changes_->stop();
  watching_ = false;
  onLayoutChanged = nullptr;
  onPointerEnteredDisplay = nullptr;
}

std::uint32_t DisplayRegistry::activeDisplayID() const {
  CORVANE_ASSERT_ON(mainQueue_);
  return activeDisplayID_;
}

bool DisplayRegistry::hasDisplay(std::uint32_t id) const {
  return std::any_of(displays_.begin(), displays_.end(), [id](const auto& d) { return d.id == id; });
}

std::uint32_t DisplayRegistry::mainDisplayID() const {
  if (layout_) return layout_->mainDisplay();
  if (screenCapture_) return screenCapture_->mainDisplayID();
  return 0;
}

std::pair<double, double> DisplayRegistry::activeScreenSize() const {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!layout_) return {0, 0};
  platform::Rect bounds = layout_->bounds(activeDisplayID_);
  // Written as a negation so that a NaN width falls back too. With active bounds of 0 by 0 and a
  // main display of 1440 by 900, the result is (1440, 900).
  if (!(bounds.width > 0)) bounds = layout_->bounds(layout_->mainDisplay());
  return {bounds.width, bounds.height};
}

void DisplayRegistry::enumerate(bool captureAccessGranted,
                                std::function<void(streaming::DisplayEnumeration)> completion) {
  CORVANE_ASSERT_ON(mainQueue_);
  streaming::availableDisplays(screenCapture_, captureAccessGranted, mainQueue_, std::move(completion));
}

void DisplayRegistry::replaceDisplays(std::vector<protocol::DisplayInfo> displays) {
  CORVANE_ASSERT_ON(mainQueue_);
  displays_ = std::move(displays);
  if (displays_.empty()) {
    activeDisplayID_ = mainDisplayID();
  } else if (!hasDisplay(activeDisplayID_)) {
    // With 3 active and a new list of 2 and 1, where 1 is the main display, 1 takes over; if none
    // is marked main, 2 does. The change is not reported, so a caller that cares must compare the
    // id before and after.
    auto main = std::find_if(displays_.begin(), displays_.end(), [](const auto& d) { return d.isMain; });
    activeDisplayID_ = (main != displays_.end() ? *main : displays_.front()).id;
  }
}

// Choosing the display that is already active also returns true, unlike adopt(): with 1 and 2
// listed and 1 active, select(1) is true and adopt(1) is false.
bool DisplayRegistry::select(std::uint32_t id) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!hasDisplay(id)) return false;
  activeDisplayID_ = id;
  return true;
}

bool DisplayRegistry::adopt(std::uint32_t id) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (id == activeDisplayID_ || !hasDisplay(id)) return false;
  activeDisplayID_ = id;
  return true;
}

bool DisplayRegistry::setActiveDisplayID(std::uint32_t id) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (id == activeDisplayID_) return false;
  // The id may be missing from the list; it then stays active until another call changes it or the
  // next replaceDisplays() repairs it.
  activeDisplayID_ = id;
  return true;
}

void DisplayRegistry::pointerEnteredDisplay(std::uint32_t display) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Only passes the event on; the active display stays as it is unless the receiver changes it.
  if (onPointerEnteredDisplay) onPointerEnteredDisplay(display);
}

}  // namespace corvane::host
