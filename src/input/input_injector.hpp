#pragma once

// InputInjector: the phone's hands on this machine. Turns pointer moves,
// clicks, drags, scrolling, pinch zoom, key presses and typed text into
// synthetic events posted through the platform's event poster, and answers
// where the pointer is relative to the active display. Which display is
// active it asks its ActiveDisplaySource (the host's display registry), and
// tells it when the pointer crossed onto another display.
//
// One instance for the whole process: the server creates it at start and
// owns it; every session calls into it. Main queue only: every operation,
// the delayed click events and every callback run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "input/active_display_source.hpp"
#include "platform/display_layout.hpp"
#include "platform/environment.hpp"
#include "platform/event_poster.hpp"
#include "platform/geometry.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class TextSegmenter;
}  // namespace corvane::platform

namespace corvane::input {

// A position as a fraction of the active display's bounds, origin top-left.
struct NormalizedPoint {
  double x = 0.5;
  double y = 0.5;
  friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

class InputInjector : public std::enable_shared_from_this<InputInjector> {
 public:
  // A missing service makes the operations that need it do nothing (reads
  // answer their fallbacks). The source is held weakly; without it the main
  // display is the active one.
  static std::shared_ptr<InputInjector> create(base::Runtime& runtime, const platform::InputServices& services,
                                               std::weak_ptr<ActiveDisplaySource> activeDisplay);

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  ~InputInjector();

  // --- Pointer -------------------------------------------------------------

  // Relative move by (dx, dy) points; pointerMove.
  void moveBy(double dx, double dy);
  // Absolute move to fractions of the active display; pointerTo.
  void moveTo(double x, double y);
  // One to three complete clicks at the pointer; click.
  void click(protocol::MouseButton button, std::int64_t count);
  // Presses or releases one button (drags); mouseButton.
  void setButton(protocol::MouseButton button, bool isDown);
  // Scroll by pixels; scroll.
  void scroll(double dx, double dy);
  // Pinch distance turned into zoom key presses; pinchZoom.
  void pinchZoom(double delta);
  // The pointer relative to the active display, each in [0, 1]; cursor.
  NormalizedPoint normalizedCursorPosition();

  // The display pointer coordinates refer to, as the source answers.
  platform::DisplayId activeDisplayID() const;

  bool leftDown() const { return leftDown_; }
  bool rightDown() const { return rightDown_; }

  // Puts the pointer at the centre of `display` (the main display when it is
  // gone): warps there, trusts that point as its own and posts one motion
  // event with no delta. Used when the phone selects a display.
  void centerPointer(platform::DisplayId display);

  // Bounds of the active display, or of the main display when it is gone.
  platform::Rect activeDisplayBounds();

  // --- Keyboard and text ---------------------------------------------------

  // A key-down and key-up of a macOS virtual key code with modifier flags;
  // key, system actions, presenter keys.
  void pressKey(std::uint16_t keyCode, const std::vector<protocol::Modifier>& modifiers);
  // Types the first 2000 user-perceived characters of `text`; text.
  void typeText(const std::string& text);
  // A press and release of a media or brightness key; media.
  void pressMediaKey(protocol::MediaKey key);

  // --- Lower-level pieces, for the server's display selection and tests ----

  // Where the pointer is: this injector's own last point while it is fresh
  // (0.25 s), else what the window system reports, else (0, 0).
  platform::Point currentCursorPoint();
  // Posts one motion (or drag, while a button is held) event at `point`.
  void postMouseMoved(platform::Point point, double dx, double dy);
  // Keeps a target on some display (the nearest one; ties to the first).
  platform::Point clampToDisplays(platform::Point point);

 private:
  InputInjector(base::Runtime& runtime, const platform::InputServices& services,
                std::weak_ptr<ActiveDisplaySource> activeDisplay);

  std::optional<platform::DisplayId> displayContaining(platform::Point point);
  void setLastCursorPoint(platform::Point point);
  void postClickEvent(platform::MouseEventType type, std::int32_t button, platform::Point location,
                      std::int64_t clickState, std::int64_t eventNumber);
  void postKeyPress(std::uint16_t keyCode, std::uint64_t flags);
  void reportDisplayEntered(platform::DisplayId display);

  base::Runtime& runtime_;
  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::EventPoster> poster_;
  const std::shared_ptr<platform::DisplayLayout> displays_;
  const std::shared_ptr<platform::TextSegmenter> textSegmenter_;
  const std::weak_ptr<ActiveDisplaySource> activeDisplay_;

  bool leftDown_ = false;
  bool rightDown_ = false;
  double pinchAccumulator_ = 0;
  std::optional<platform::Point> lastCursorPoint_;
  double lastCursorSetAt_ = 0;
  std::int64_t mouseEventNumber_ = 1;
};

}  // namespace corvane::input
