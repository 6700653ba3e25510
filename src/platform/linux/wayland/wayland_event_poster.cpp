/*
 * Turns mouse, scroll, key and media key events into calls on the remote-desktop session. Mouse
 * events become absolute motion and button changes, with lastPointer_ remembering the last place
 * sent. Key presses go through press(), whose list of keysyms is kept in pressedKeys_ or
 * pressedMediaKeys_ until the matching key-up, a repeated key-down or the destructor hands it to
 * release(). Text takes another path: it is planned as complete strokes within one call and leaves
 * nothing held.
 */
#include "platform/linux/wayland/wayland_event_poster.hpp"

#include <algorithm>
#include <cmath>

#include "base/utf.hpp"
#include "platform/linux/wayland/compositor_keymap.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_typing_plan.hpp"

namespace corvane::platform::wayland {

namespace {

// The compositor counts ten axis units for one wheel click.
constexpr double kAxisUnitsPerWheelClick = 10;
// One scroll event moves at most this many wheel clicks' worth.
constexpr double kMaxWheelClicksPerScroll = 100;

}  // namespace

WaylandEventPoster::WaylandEventPoster(std::shared_ptr<MutterRemoteDesktop> session,
                                       std::shared_ptr<ProcessRunner> runner, WaylandEventPosterOptions options)
    : session_(std::move(session)), runner_(std::move(runner)), options_(std::move(options)) {
  // Written as a negated comparison so that NaN falls back to 40 too, along with zero and negative
  // values; postScroll() divides by this number.
  if (!(options_.pixelsPerWheelClick > 0)) options_.pixelsPerWheelClick = 40;
  if (!options_.keymap) options_.keymap = std::make_shared<CompositorKeymap>();
}

WaylandEventPoster::~WaylandEventPoster() {
  // Nothing stays held after the helper is gone.
  for (const auto& [code, pressed] : pressedKeys_) release(pressed);
  for (const auto& [type, pressed] : pressedMediaKeys_) release(pressed);
}

void WaylandEventPoster::postMouse(const MouseEvent& event) {
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) return;
  const std::int32_t button = event.button == kRightMouseButton ? kButtonRight : kButtonLeft;
  switch (event.type) {
    case MouseEventType::mouseMoved:
    case MouseEventType::leftMouseDragged:
    case MouseEventType::rightMouseDragged:
      session_->motionAbsolute(event.location);
      lastPointer_ = event.location;
      break;
    case MouseEventType::leftMouseDown:
    case MouseEventType::rightMouseDown:
    case MouseEventType::leftMouseUp:
    // An empty lastPointer_ differs from any location, so the first button event also moves the
    // pointer. Without the move, a click would land wherever the pointer was last put.
    case MouseEventType::rightMouseUp: {
      // A button event happens where it says, as a hardware click would.
      if (lastPointer_ != event.location) {
        session_->motionAbsolute(event.location);
        lastPointer_ = event.location;
      }
      const bool down = event.type == MouseEventType::leftMouseDown || event.type == MouseEventType::rightMouseDown;
      session_->button(button, down);
      break;
    }
  }
}

void WaylandEventPoster::postScroll(const ScrollEvent& event) {
  if (event.vertical == 0 && event.horizontal == 0) return;
  // At 40 pixels per wheel click, one pixel is 10 / 40 = 0.25 units, so 120 pixels give 30 units,
  // or three clicks. The limit of 1000 units is then reached at 4000 pixels.
  const double unitsPerPixel = kAxisUnitsPerWheelClick / options_.pixelsPerWheelClick;
  const double limit = kMaxWheelClicksPerScroll * kAxisUnitsPerWheelClick;
  // Positive vertical scrolls up and positive horizontal left: both are
  // negative axis values.
  const double dx = std::clamp(-event.horizontal * unitsPerPixel, -limit, limit);
  const double dy = std::clamp(-event.vertical * unitsPerPixel, -limit, limit);
  session_->axis(dx, dy, axisFlags::kSourceContinuous);
}

// Modifiers go down before the key so that they apply to it. The caller has to keep the returned
// list, as it is the only record of what release() must let go.
WaylandEventPoster::Pressed WaylandEventPoster::press(const x11::Chord& chord) {
  Pressed pressed = x11::modifierKeysyms(chord.xModifiers);
  pressed.push_back(chord.keysym);
  for (std::uint32_t keysym : pressed) session_->keysym(keysym, true);
  return pressed;
}

void WaylandEventPoster::release(const Pressed& pressed) {
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) session_->keysym(*it, false);
}

void WaylandEventPoster::postKey(const KeyEvent& event) {
  if (!event.unicodeString.empty()) {
    // The text is typed in full on the key-down; the key-up has nothing left
    // to release.
    if (!event.isDown) return;
    // The session's keyboard exists before the keymap is asked for: a
    // headless compositor has none of its own.
    if (!session_->ensureSession()) return;
    // Until the layout is known, every keysym counts as typable, so text goes out as plain keysyms
    // rather than through the Unicode entry.
    KeysymInLayout inLayout = [](std::uint32_t) { return true; };
    if (options_.keymap) {
      options_.keymap->refresh();
      if (options_.keymap->known()) {
        // The raw pointer is enough here: options_ keeps the keymap alive, and the function is
        // used only within this call.
        inLayout = [keymap = options_.keymap.get()](std::uint32_t keysym) { return keymap->types(keysym); };
      }
    }
    for (const KeyStroke& stroke : planTyping(base::utf16ToUtf32(event.unicodeString), inLayout)) {
      session_->keysym(stroke.keysym, stroke.pressed);
    }
    return;
  }
  if (event.isDown) {
    auto chord = x11::translateKey(event.keyCode, event.flags, options_.commandKey);
    if (!chord) return;
    if (chord->kind == x11::Chord::Kind::lockScreen) {
      if (runner_) runner_->launch(options_.lockScreen);
      // Nothing was pressed, so nothing is recorded, and the key-up that follows finds no entry
      // and does nothing.
      return;
    }
    // A second key-down without a key-up between them may carry other flags and so give another
    // chord. The old keysyms are released first, since overwriting the entry would lose them and
    // leave them held.
    if (auto old = pressedKeys_.find(event.keyCode); old != pressedKeys_.end()) {
      release(old->second);
      pressedKeys_.erase(old);
    }
    pressedKeys_[event.keyCode] = press(*chord);
  } else if (auto it = pressedKeys_.find(event.keyCode); it != pressedKeys_.end()) {
    // Releases what was recorded on the way down and ignores the flags of the key-up. If Command
    // is let go before the letter, the modifier sent with the letter still comes up.
    release(it->second);
    pressedKeys_.erase(it);
  }
}

void WaylandEventPoster::postMediaKey(const MediaKeyEvent& event) {
  auto keysym = x11::keysymForMediaKey(event.keyType);
  if (!keysym) return;
  // Serves both directions: on a key-up this is the release itself, on a repeated key-down it
  // clears the earlier press before the new one.
  if (auto it = pressedMediaKeys_.find(event.keyType); it != pressedMediaKeys_.end()) {
    release(it->second);
    pressedMediaKeys_.erase(it);
  }
  if (event.isDown) pressedMediaKeys_[event.keyType] = press(x11::Chord{x11::Chord::Kind::keys, *keysym, 0});
}

}  // namespace corvane::platform::wayland
