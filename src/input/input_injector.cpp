#include "input/input_injector.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/weak.hpp"
#include "input/key_codes.hpp"
#include "input/text_typing.hpp"
#include "input/url_policy.hpp"
#include "platform/audio_output.hpp"
#include "platform/input_sources.hpp"
#include "platform/power.hpp"
#include "platform/text_segmenter.hpp"
#include "platform/workspace.hpp"

namespace corvane::input {
namespace {

using platform::MouseEventType;
using platform::Point;
using platform::Rect;

constexpr double kMaxMoveDelta = 100000;
constexpr double kMaxScrollDelta = 10000;
constexpr double kOwnPointTrustSeconds = 0.25;
constexpr double kClickSpacingSeconds = 0.035;
constexpr double kClickHoldSeconds = 0.015;
constexpr double kPinchStep = 0.08;
constexpr int kMaxPinchPressesPerMessage = 5;
constexpr double kWakeAssertionSeconds = 5.0;
constexpr char kWakeAssertionName[] = "Pallimo wake";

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

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "en-US", "en_GB" -> "en"; "zh-Hans" -> "zh"; nullopt when nothing is left.
std::optional<std::string> primaryLanguage(const std::string& tag) {
  std::string lowered = lowerAscii(tag);
  std::size_t start = 0;
  while (start < lowered.size()) {
    std::size_t end = lowered.find_first_of("-_", start);
    if (end == std::string::npos) end = lowered.size();
    if (end > start) return lowered.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> languageCodeOf(const platform::KeyboardInputSource& source) {
  if (source.languages.empty()) return std::nullopt;
  return primaryLanguage(source.languages.front());
}

}  // namespace

std::shared_ptr<InputInjector> InputInjector::create(const platform::Environment& environment) {
  return std::shared_ptr<InputInjector>(new InputInjector(environment));
}

InputInjector::InputInjector(const platform::Environment& environment)
    : runtime_(environment.runtime),
      poster_(environment.eventPoster),
      displays_(environment.displayLayout),
      audio_(environment.audioOutput),
      inputSources_(environment.inputSources),
      processRunner_(environment.processRunner),
      workspace_(environment.workspace),
      textSegmenter_(environment.textSegmenter),
      power_(environment.power),
      systemTools_(environment.systemTools) {
  activeDisplayID_ = displays_ ? displays_->mainDisplay() : 0;
}

InputInjector::~InputInjector() = default;

void InputInjector::start() {
  if (!inputSources_ || !runtime_) return;
  inputSources_->setChangeHandler(runtime_->mainQueue(), base::weakCallback(weak_from_this(), [](InputInjector& self) {
                                    if (self.onInputSourcesChanged) self.onInputSourcesChanged();
                                  }));
}

void InputInjector::stop() {
  if (inputSources_ && runtime_) inputSources_->setChangeHandler(runtime_->mainQueue(), {});
  onCursorDisplayChanged = nullptr;
  onInputSourcesChanged = nullptr;
}

// --- Pointer -----------------------------------------------------------------

Rect InputInjector::activeDisplayBounds() {
  if (!displays_) return {};
  Rect bounds = displays_->bounds(activeDisplayID_);
  if (bounds.isEmpty()) bounds = displays_->bounds(displays_->mainDisplay());
  return bounds;
}

Point InputInjector::currentCursorPoint() {
  double now = runtime_ ? runtime_->clock().uptime() : 0;
  if (lastCursorPoint_ && now - lastCursorSetAt_ < kOwnPointTrustSeconds) return *lastCursorPoint_;
  if (displays_)
    if (auto p = displays_->cursorPosition()) return *p;
  return {0, 0};
}

void InputInjector::setLastCursorPoint(Point point) {
  lastCursorPoint_ = point;
  lastCursorSetAt_ = runtime_ ? runtime_->clock().uptime() : 0;
}

std::optional<platform::DisplayId> InputInjector::displayContaining(Point point) {
  if (!displays_) return std::nullopt;
  for (const auto& d : displays_->activeDisplays())
    if (d.bounds.contains(point)) return d.id;
  return std::nullopt;
}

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
    if (std::hypot(a.x - point.x, a.y - point.y) > std::hypot(b.x - point.x, b.y - point.y)) chosen = &candidate;
  }
  // Pull the far edges in by one point: they belong to no pixel of the display.
  return {std::min(std::max(point.x, chosen->minX()), chosen->maxX() - 1),
          std::min(std::max(point.y, chosen->minY()), chosen->maxY() - 1)};
}

void InputInjector::postMouseMoved(Point point, double dx, double dy) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !poster_) return;
  auto delta = [](double d) -> std::int64_t {
    return std::isfinite(d) ? static_cast<std::int64_t>(roundedClamped(d, kMaxMoveDelta)) : 0;
  };
  platform::MouseEvent event;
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

void InputInjector::changeActiveDisplay(platform::DisplayId display) {
  activeDisplayID_ = display;
  if (onCursorDisplayChanged) onCursorDisplayChanged(display);
}

void InputInjector::moveBy(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  dx = std::clamp(dx, -kMaxMoveDelta, kMaxMoveDelta);
  dy = std::clamp(dy, -kMaxMoveDelta, kMaxMoveDelta);

  Rect bounds = activeDisplayBounds();
  Point current = currentCursorPoint();
  if (!bounds.contains(current)) {
    auto under = displayContaining(current);
    if (!under) {
      // The pointer is off every screen: start again from the middle of the
      // display the phone is looking at.
      current = {bounds.midX(), bounds.midY()};
      if (displays_) displays_->warpCursor(current);
    } else if (*under != activeDisplayID_) {
      changeActiveDisplay(*under);
    }
  }

  Point target = clampToDisplays({current.x + dx, current.y + dy});
  setLastCursorPoint(target);
  postMouseMoved(target, dx, dy);

  if (auto under = displayContaining(target); under && *under != activeDisplayID_) changeActiveDisplay(*under);
}

void InputInjector::moveTo(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  Rect bounds = activeDisplayBounds();
  Point target{bounds.minX() + x * std::max(bounds.width - 1, 1.0), bounds.minY() + y * std::max(bounds.height - 1, 1.0)};
  Point previous = currentCursorPoint();
  if (displays_) displays_->warpCursor(target);
  setLastCursorPoint(target);
  postMouseMoved(target, target.x - previous.x, target.y - previous.y);
}

void InputInjector::centerPointer(platform::DisplayId display) {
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

void InputInjector::click(protocol::MouseButton button, std::int64_t count) {
  Point location = currentCursorPoint();
  auto types = typesOf(button);
  std::int64_t n = std::clamp<std::int64_t>(count, 1, 3);
  auto queue = runtime_ ? runtime_->mainQueue() : nullptr;
  std::weak_ptr<InputInjector> weak = weak_from_this();
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t number = ++mouseEventNumber_;
    std::int64_t clickState = i + 1;
    double delay = static_cast<double>(i) * kClickSpacingSeconds;
    auto post = [weak, types, location, clickState, number](MouseEventType type) {
      return [weak, types, location, clickState, number, type] {
        if (auto self = weak.lock()) self->postClickEvent(type, types.number, location, clickState, number);
      };
    };
    if (i == 0 || !queue) {
      postClickEvent(types.down, types.number, location, clickState, number);
    } else {
      queue->asyncAfter(delay, post(types.down));
    }
    if (queue) {
      queue->asyncAfter(delay + kClickHoldSeconds, post(types.up));
    } else {
      postClickEvent(types.up, types.number, location, clickState, number);
    }
  }
}

void InputInjector::setButton(protocol::MouseButton button, bool isDown) {
  Point location = currentCursorPoint();
  auto types = typesOf(button);
  bool& held = button == protocol::MouseButton::right ? rightDown_ : leftDown_;
  held = isDown;
  if (isDown) ++mouseEventNumber_;
  postClickEvent(isDown ? types.down : types.up, types.number, location, 1, mouseEventNumber_);
}

void InputInjector::scroll(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy) || !poster_) return;
  platform::ScrollEvent event;
  event.vertical = static_cast<std::int32_t>(roundedClamped(dy, kMaxScrollDelta));
  event.horizontal = static_cast<std::int32_t>(roundedClamped(dx, kMaxScrollDelta));
  poster_->postScroll(event);
}

void InputInjector::pinchZoom(double delta) {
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

NormalizedPoint InputInjector::normalizedCursorPosition() {
  Rect bounds = activeDisplayBounds();
  if (!(bounds.width > 0) || !(bounds.height > 0)) return {0.5, 0.5};
  Point p = currentCursorPoint();
  return {std::clamp((p.x - bounds.minX()) / bounds.width, 0.0, 1.0),
          std::clamp((p.y - bounds.minY()) / bounds.height, 0.0, 1.0)};
}

// --- Keyboard, text, system --------------------------------------------------

void InputInjector::postKeyPress(std::uint16_t code, std::uint64_t flags) {
  if (!poster_) return;
  poster_->postKey({code, true, flags, {}});
  poster_->postKey({code, false, flags, {}});
}

void InputInjector::pressKey(std::uint16_t code, const std::vector<protocol::Modifier>& modifiers) {
  postKeyPress(code, keyPressFlags(code, modifiers));
}

void InputInjector::typeText(const std::string& text) {
  if (!poster_ || !textSegmenter_) return;
  for (const auto& event : keyEventsForText(text, *textSegmenter_)) poster_->postKey(event);
}

void InputInjector::pressMediaKey(protocol::MediaKey key) {
  if (!poster_) return;
  std::int32_t type = mediaKeyTypeOf(key);
  poster_->postMediaKey({type, true});
  poster_->postMediaKey({type, false});
}

void InputInjector::performSystemAction(protocol::SystemAction action) {
  using protocol::Modifier;
  using protocol::SystemAction;
  switch (action) {
    case SystemAction::lockScreen: pressKey(keyCode::kQ, {Modifier::control, Modifier::command}); break;
    case SystemAction::displaySleep: runTool(systemTools_.displaySleep); break;
    case SystemAction::sleep: runTool(systemTools_.sleep); break;
    case SystemAction::missionControl:
      if (!systemTools_.missionControlApplication.empty()) {
        if (workspace_) workspace_->openApplication(systemTools_.missionControlApplication);
      } else {
        pressKey(keyCode::kUpArrow, {Modifier::control});
      }
      break;
    case SystemAction::appExpose: pressKey(keyCode::kDownArrow, {Modifier::control}); break;
    case SystemAction::spaceLeft: pressKey(keyCode::kLeftArrow, {Modifier::control}); break;
    case SystemAction::spaceRight: pressKey(keyCode::kRightArrow, {Modifier::control}); break;
    case SystemAction::showDesktop: pressKey(keyCode::kF11, {}); break;
    case SystemAction::spotlight: pressKey(keyCode::kSpace, {Modifier::command}); break;
    case SystemAction::appSwitcher: pressKey(keyCode::kTab, {Modifier::command}); break;
    case SystemAction::screenshot: pressKey(keyCode::k3, {Modifier::command, Modifier::shift}); break;
    case SystemAction::wakeDisplay: wakeDisplay(); break;
  }
}

OutputVolume InputInjector::outputVolume() {
  auto device = audio_ ? audio_->defaultOutput() : std::nullopt;
  if (!device) return {0.5, false};
  double volume = device->volume.value_or(0.5);
  // NaN and anything not above 0 read as silence.
  volume = volume > 0 ? std::min(volume, 1.0) : 0.0;
  return {volume, device->muted.value_or(false)};
}

void InputInjector::setOutputVolume(double value) {
  auto device = audio_ ? audio_->defaultOutput() : std::nullopt;
  if (!device) return;
  double v = value > 0 ? std::min(value, 1.0) : 0.0;
  v = static_cast<float>(v);
  audio_->setVolume(v);
  // Turning the volume up means the user wants to hear it; turning it to 0
  // leaves the mute switch as it is.
  if (v > 0 && device->muted) audio_->setMuted(false);
}

KeyboardLanguages InputInjector::keyboardLanguages() {
  if (!inputSources_) return {};
  KeyboardLanguages result;
  if (auto current = inputSources_->currentSource()) result.active = languageCodeOf(*current);
  auto sources = inputSources_->enabledSources();
  if (sources.empty()) {
    if (result.active) result.languages.push_back(*result.active);
    return result;
  }
  std::set<std::string> seen;
  for (const auto& source : sources) {
    auto code = languageCodeOf(source);
    if (code && seen.insert(*code).second) result.languages.push_back(*code);
  }
  return result;
}

void InputInjector::selectInputSource(const std::string& code) {
  if (!inputSources_) return;
  auto want = primaryLanguage(code);
  if (!want) return;
  for (const auto& source : inputSources_->enabledSources()) {
    if (languageCodeOf(source) == want) {
      inputSources_->select(source.id);
      return;
    }
  }
}

bool InputInjector::openURL(const std::string& text) {
  auto url = urlToOpen(text);
  if (!url || !workspace_) return false;
  return workspace_->openURL(*url);
}

void InputInjector::wakeDisplay() {
  if (!power_) return;
  std::uint32_t id = power_->declareUserActivity(kWakeAssertionName);
  if (id == 0 || !runtime_) return;
  // The assertion is released even if the injector is gone by then.
  runtime_->mainQueue()->asyncAfter(kWakeAssertionSeconds, [power = power_, id] { power->releaseAssertion(id); });
}

void InputInjector::runTool(const platform::ToolCommand& command) {
  if (processRunner_) processRunner_->launch(command);
}

}  // namespace corvane::input
