/*
 * Turns remote pointer, scroll, pinch, key and text commands into events for the platform's event
 * poster. A pointer command works out where the cursor is, computes a target in the coordinates
 * the displays share, remembers it and posts it, so the next command can build on the remembered
 * point. The held-button flags that setButton() keeps decide whether later moves go out as drags.
 * The active display has an outside owner, held weakly: it is asked which display counts and told
 * when a move ends up on another one. Work belongs on the main queue, and the delayed parts of a
 * click return there.
 */
#include "input/input_injector.hpp"

#include <algorithm>
#include <cmath>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "input/key_codes.hpp"
#include "input/text_typing.hpp"
#include "platform/text_segmenter.hpp"

namespace corvane::input {
namespace {

using platform::MouseEventType;
using platform::Point;
using platform::Rect;

// The two delta limits lie far inside the integer types the events carry, so converting a rounded
// double cannot overflow.
constexpr double kMaxMoveDelta = 100000;
constexpr double kMaxScrollDelta = 10000;
constexpr double kOwnPointTrustSeconds = 0.25;
// A triple click presses at 0, 35 and 70 ms and releases at 15, 50 and 85 ms. The hold must stay
// shorter than the spacing, or a press would come before the previous release.
constexpr double kClickSpacingSeconds = 0.035;
constexpr double kClickHoldSeconds = 0.015;
constexpr double kPinchStep = 0.08;
constexpr int kMaxPinchPressesPerMessage = 5;

// Halves away from zero, like the rest of the design's rounding.
double roundedClamped(double value, double limit) { return std::clamp(std::round(value), -limit, limit); }

struct ButtonTypes {
  MouseEventType down;
  MouseEventType up;
  std::int32_t number;
};

ButtonTypes typesOf(protocol::MouseButton button) {
  if (button == protocol::MouseButton::right)
    return {MouseEventType::rightMouseDown, MouseEventType::rightMouseUp, platform::kRightMouseButton};
  return {MouseEventType::leftMouseDown, MouseEventType::leftMouseUp, platform::kLeftMouseButton};
}

// std::clamp is undefined when its upper bound is below its lower one; the inner max rules that
// out for a degenerate rectangle.
Point clampInto(const Rect& r, Point p) {
  return {std::clamp(p.x, r.minX(), std::max(r.minX(), r.maxX())),
          std::clamp(p.y, r.minY(), std::max(r.minY(), r.maxY()))};
}

std::int32_t mediaKeyTypeOf(protocol::MediaKey key) {
  using protocol::MediaKey;
  namespace t = platform::mediaKeyType;
  switch (key) {
    case MediaKey::playPause: return t::kPlay;
    case MediaKey::next: return t::kNext;
    case MediaKey::previous: return t::kPrevious;
    case MediaKey::volumeUp: return t::kSoundUp;
    case MediaKey::volumeDown: return t::kSoundDown;
    case MediaKey::mute: return t::kMute;
    case MediaKey::brightnessUp: return t::kBrightnessUp;
    case MediaKey::brightnessDown: return t::kBrightnessDown;
  }
  return t::kPlay;
}

}  // namespace

// The injector has to be owned by a shared_ptr: click() uses weak_from_this(), which gives an
// empty pointer for an object without such an owner.
std::shared_ptr<InputInjector> InputInjector::create(base::Runtime& runtime, const platform::InputServices& services,
                                                     std::weak_ptr<ActiveDisplaySource> activeDisplay) {
  return std::shared_ptr<InputInjector>(new InputInjector(runtime, services, std::move(activeDisplay)));
}

InputInjector::InputInjector(base::Runtime& runtime, const platform::InputServices& services,
                             std::weak_ptr<ActiveDisplaySource> activeDisplay)
    : runtime_(runtime),
      mainQueue_(runtime.mainQueue()),
      poster_(services.eventPoster),
      displays_(services.displayLayout),
      textSegmenter_(services.textSegmenter),
      activeDisplay_(std::move(activeDisplay)) {}

InputInjector::~InputInjector() = default;

platform::DisplayId InputInjector::activeDisplayID() const {
  if (auto source = activeDisplay_.lock()) return source->activeDisplayID();
  return displays_ ? displays_->mainDisplay() : 0;
}

void InputInjector::reportDisplayEntered(platform::DisplayId display) {
  if (auto source = activeDisplay_.lock()) source->pointerEnteredDisplay(display);
}

// --- Pointer -----------------------------------------------------------------

Rect InputInjector::activeDisplayBounds() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!displays_) return {};
  Rect bounds = displays_->bounds(activeDisplayID());
  // Falls back to the main display when the active one has no area. The result can still be empty,
  // so callers have to cope with that.
  if (bounds.isEmpty()) bounds = displays_->bounds(displays_->mainDisplay());
  return bounds;
}

// Prefers the point set here less than 0.25 s ago to the system's answer, which may lag behind
// posted events. Two moves of 10 sent 5 ms apart from x = 100 thus reach 120 even if the system
// still reports 100. Each new point renews the window, and until it ends cursor movement from
// elsewhere goes unnoticed.
Point InputInjector::currentCursorPoint() {
  double now = runtime_.clock().uptime();
  if (lastCursorPoint_ && now - lastCursorSetAt_ < kOwnPointTrustSeconds) return *lastCursorPoint_;
  if (displays_)
    if (auto p = displays_->cursorPosition()) return *p;
  return {0, 0};
}

// Call this whenever the pointer is placed; otherwise currentCursorPoint() could keep returning
// the previous point until its window runs out.
void InputInjector::setLastCursorPoint(Point point) {
  lastCursorPoint_ = point;
  lastCursorSetAt_ = runtime_.clock().uptime();
}

std::optional<platform::DisplayId> InputInjector::displayContaining(Point point) {
  if (!displays_) return std::nullopt;
  for (const auto& d : displays_->activeDisplays())
    if (d.bounds.contains(point)) return d.id;
  return std::nullopt;
}

// A point on any display is left alone, which lets the pointer cross between neighbours. Otherwise
// it goes to the nearest display: with displays spanning x 0 to 1000 and 1000 to 2000, both 800
// high, (2300, 400) is 1300 from the first and 300 from the second, and becomes (1999, 400).
Point InputInjector::clampToDisplays(Point point) {
  if (!displays_) return point;
  auto list = displays_->activeDisplays();
  if (list.empty()) return point;
  for (const auto& d : list)
    if (d.bounds.contains(point)) return point;

  const Rect* chosen = &list.front().bounds;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const Rect& candidate = list[i].bounds;
    Point a = clampInto(*chosen, point);
    Point b = clampInto(candidate, point);
    // The strict comparison keeps the earlier display in the list on a tie.
    if (std::hypot(a.x - point.x, a.y - point.y) > std::hypot(b.x - point.x, b.y - point.y)) chosen = &candidate;
  }
  // Pull the far edges in by one point: they belong to no pixel of the display.
  return {std::min(std::max(point.x, chosen->minX()), chosen->maxX() - 1),
          std::min(std::max(point.y, chosen->minY()), chosen->maxY() - 1)};
}

void InputInjector::postMouseMoved(Point point, double dx, double dy) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !poster_) return;
  auto delta = [](double d) -> std::int64_t {
    // Converting NaN or infinity to an integer is undefined, so such a delta counts as no
    // movement.
    return std::isfinite(d) ? static_cast<std::int64_t>(roundedClamped(d, kMaxMoveDelta)) : 0;
  };
  platform::MouseEvent event;
  // The left button wins when both are held.
  if (leftDown_) {
    event.type = MouseEventType::leftMouseDragged;
    event.button = platform::kLeftMouseButton;
  } else if (rightDown_) {
    event.type = MouseEventType::rightMouseDragged;
    event.button = platform::kRightMouseButton;
  } else {
    event.type = MouseEventType::mouseMoved;
    event.button = platform::kLeftMouseButton;
  }
  event.location = point;
  event.deltaX = delta(dx);
  event.deltaY = delta(dy);
  poster_->postMouse(event);
}

void InputInjector::moveBy(double dx, double dy) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  dx = std::clamp(dx, -kMaxMoveDelta, kMaxMoveDelta);
  dy = std::clamp(dy, -kMaxMoveDelta, kMaxMoveDelta);

  Rect bounds = activeDisplayBounds();
  Point current = currentCursorPoint();
  // A pointer found on another display is reported but not pulled back; the move continues from
  // where it is.
  if (!bounds.contains(current)) {
    auto under = displayContaining(current);
    if (!under) {
      // The pointer is off every screen: start again from the middle of the
      // display the phone is looking at.
      current = {bounds.midX(), bounds.midY()};
      if (displays_) displays_->warpCursor(current);
    } else if (*under != activeDisplayID()) {
      reportDisplayEntered(*under);
    }
  }

  Point target = clampToDisplays({current.x + dx, current.y + dy});
  setLastCursorPoint(target);
  // The deltas are the requested movement, not the distance covered, so pushing against a screen
  // edge still reports motion.
  postMouseMoved(target, dx, dy);

  // The active display is read afresh, because the report above may have changed it.
  if (auto under = displayContaining(target); under && *under != activeDisplayID()) reportDisplayEntered(*under);
}

void InputInjector::moveTo(double x, double y) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  Rect bounds = activeDisplayBounds();
  // Scaling by width - 1 makes 1.0 land on the last pixel: on a display 1920 wide starting at 0, x
  // = 1 gives 1919.
  Point target{bounds.minX() + x * std::max(bounds.width - 1, 1.0), bounds.minY() + y * std::max(bounds.height - 1, 1.0)};
  // Read before the new point is stored, or the deltas would come out as zero.
  Point previous = currentCursorPoint();
  if (displays_) displays_->warpCursor(target);
  setLastCursorPoint(target);
  postMouseMoved(target, target.x - previous.x, target.y - previous.y);
}

// Works on the given display whether or not it is active, and reports nothing to the active
// display's owner.
void InputInjector::centerPointer(platform::DisplayId display) {
  CORVANE_ASSERT_ON(mainQueue_);
  Rect bounds = displays_ ? displays_->bounds(display) : Rect{};
  if (bounds.isEmpty() && displays_) bounds = displays_->bounds(displays_->mainDisplay());
  Point centre{bounds.midX(), bounds.midY()};
  if (displays_) displays_->warpCursor(centre);
  setLastCursorPoint(centre);
  postMouseMoved(centre, 0, 0);
}

void InputInjector::postClickEvent(MouseEventType type, std::int32_t button, Point location, std::int64_t clickState,
                                   std::int64_t eventNumber) {
  if (!poster_) return;
  platform::MouseEvent event;
  event.type = type;
  event.location = location;
  event.button = button;
  event.clickState = clickState;
  event.eventNumber = eventNumber;
  poster_->postMouse(event);
}

// The location is taken once, so all presses of a multiple click hit the same point even if the
// pointer moves meanwhile. A count of 0 still clicks once, and 10 clicks three times.
void InputInjector::click(protocol::MouseButton button, std::int64_t count) {
  CORVANE_ASSERT_ON(mainQueue_);
  Point location = currentCursorPoint();
  auto types = typesOf(button);
  std::int64_t n = std::clamp<std::int64_t>(count, 1, 3);
  for (std::int64_t i = 0; i < n; ++i) {
    // A press and its release share this number, fixed now so that later clicks cannot alter it.
    std::int64_t number = ++mouseEventNumber_;
    std::int64_t clickState = i + 1;
    double delay = static_cast<double>(i) * kClickSpacingSeconds;
    // The raw this is used only while the callback is being built; the callback itself holds the
    // injector weakly and carries copies of the values.
    auto post = [this, types, location, clickState, number](MouseEventType type) {
      return base::weakCallback(weak_from_this(), [types, location, clickState, number, type](InputInjector& self) {
        self.postClickEvent(type, types.number, location, clickState, number);
      });
    };
    if (i == 0) {
      postClickEvent(types.down, types.number, location, clickState, number);
    } else {
      mainQueue_->asyncAfter(delay, post(types.down));
    }
    mainQueue_->asyncAfter(delay + kClickHoldSeconds, post(types.up));
  }
}

void InputInjector::setButton(protocol::MouseButton button, bool isDown) {
  CORVANE_ASSERT_ON(mainQueue_);
  Point location = currentCursorPoint();
  auto types = typesOf(button);
  bool& held = button == protocol::MouseButton::right ? rightDown_ : leftDown_;
  held = isDown;
  // Only a press takes a new number; a release reuses the latest one.
  if (isDown) ++mouseEventNumber_;
  postClickEvent(isDown ? types.down : types.up, types.number, location, 1, mouseEventNumber_);
}

void InputInjector::scroll(double dx, double dy) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!std::isfinite(dx) || !std::isfinite(dy) || !poster_) return;
  platform::ScrollEvent event;
  event.vertical = static_cast<std::int32_t>(roundedClamped(dy, kMaxScrollDelta));
  event.horizontal = static_cast<std::int32_t>(roundedClamped(dx, kMaxScrollDelta));
  poster_->postScroll(event);
}

// Small pinches add up until they are worth a Command-equal or Command-minus press. Two deltas of
// 0.05 make 0.10, which gives one press and leaves 0.02. A delta of 1.0 from zero stops at five
// presses and leaves 0.6 for the following messages.
void InputInjector::pinchZoom(double delta) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!std::isfinite(delta)) return;
  if (!std::isfinite(pinchAccumulator_)) pinchAccumulator_ = 0;
  pinchAccumulator_ += std::clamp(delta, -1.0, 1.0);
  int presses = 0;
  while (pinchAccumulator_ >= kPinchStep && presses < kMaxPinchPressesPerMessage) {
    pinchAccumulator_ -= kPinchStep;
    postKeyPress(keyCode::kEqual, platform::eventFlags::kCommand);
    ++presses;
  }
  while (pinchAccumulator_ <= -kPinchStep && presses < kMaxPinchPressesPerMessage) {
    pinchAccumulator_ += kPinchStep;
    postKeyPress(keyCode::kMinus, platform::eventFlags::kCommand);
    ++presses;
  }
}

// Yields the centre when the display has no area. A pointer on another display is clamped to the
// nearest edge. This divides by the full width, so moveTo() with x = 1 on a 1920-wide display
// reads back as 1919/1920.
NormalizedPoint InputInjector::normalizedCursorPosition() {
  Rect bounds = activeDisplayBounds();
  if (!(bounds.width > 0) || !(bounds.height > 0)) return {0.5, 0.5};
  Point p = currentCursorPoint();
  return {std::clamp((p.x - bounds.minX()) / bounds.width, 0.0, 1.0),
          std::clamp((p.y - bounds.minY()) / bounds.height, 0.0, 1.0)};
}

// --- Keyboard and text --------------------------------------------------------

void InputInjector::postKeyPress(std::uint16_t code, std::uint64_t flags) {
  if (!poster_) return;
  // Modifiers travel as flags on both events; no separate modifier key events are posted.
  poster_->postKey({code, true, flags, {}});
  poster_->postKey({code, false, flags, {}});
}

void InputInjector::pressKey(std::uint16_t code, const std::vector<protocol::Modifier>& modifiers) {
  CORVANE_ASSERT_ON(mainQueue_);
  postKeyPress(code, keyPressFlags(code, modifiers));
}

void InputInjector::typeText(const std::string& text) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Without a segmenter the whole text is dropped, as it cannot be split into key events.
  if (!poster_ || !textSegmenter_) return;
  for (const auto& event : keyEventsForText(text, *textSegmenter_)) poster_->postKey(event);
}

void InputInjector::pressMediaKey(protocol::MediaKey key) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!poster_) return;
  std::int32_t type = mediaKeyTypeOf(key);
  poster_->postMediaKey({type, true});
  poster_->postMediaKey({type, false});
}

}  // namespace corvane::input
