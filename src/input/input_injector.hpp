#pragma once

// InputInjector: the phone's hands on this machine. Turns pointer moves,
// clicks, drags, scrolling, pinch zoom, key presses, typed text, media keys
// and system actions into synthetic events posted through the platform's
// event poster, and answers where the pointer is relative to the active
// display. It also reads and sets the output volume, lists and selects the
// keyboard input sources, opens URLs and runs system tools.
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

#include "base/runtime.hpp"
#include "platform/display_layout.hpp"
#include "platform/environment.hpp"
#include "platform/event_poster.hpp"
#include "platform/geometry.hpp"
#include "platform/process_runner.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class AudioOutput;
class InputSources;
class Power;
class TextSegmenter;
class Workspace;
}  // namespace corvane::platform

namespace corvane::input {

// A position as a fraction of the active display's bounds, origin top-left.
struct NormalizedPoint {
  double x = 0.5;
  double y = 0.5;
  friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

struct OutputVolume {
  double volume = 0.5;  // 0...1
  bool isMuted = false;
  friend bool operator==(const OutputVolume&, const OutputVolume&) = default;
};

// The keyboard languages for `inputSources`: distinct language codes of the
// enabled sources in order, and the selected source's code.
struct KeyboardLanguages {
  std::vector<std::string> languages;
  std::optional<std::string> active;
  friend bool operator==(const KeyboardLanguages&, const KeyboardLanguages&) = default;
};

class InputInjector : public std::enable_shared_from_this<InputInjector> {
 public:
  // Takes the services it needs from `environment`; a missing service makes
  // the operations that need it do nothing (reads answer their fallbacks).
  static std::shared_ptr<InputInjector> create(const platform::Environment& environment);

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  ~InputInjector();

  // Starts observing the keyboard input sources (onInputSourcesChanged).
  void start();
  // Stops observing and clears the callbacks.
  void stop();

  // Called when a pointer move carries the pointer onto another display.
  std::function<void(platform::DisplayId)> onCursorDisplayChanged;
  // Called when the enabled or selected keyboard input sources changed.
  std::function<void()> onInputSourcesChanged;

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

  // The display pointer coordinates refer to. Also written by the server
  // when the phone selects a display or the pointer moved to another one.
  platform::DisplayId activeDisplayID() const { return activeDisplayID_; }
  void setActiveDisplayID(platform::DisplayId display) { activeDisplayID_ = display; }

  bool leftDown() const { return leftDown_; }
  bool rightDown() const { return rightDown_; }

  // Puts the pointer at the centre of `display` (the main display when it is
  // gone): warps there, trusts that point as its own and posts one motion
  // event with no delta. Used when the phone selects a display.
  void centerPointer(platform::DisplayId display);

  // Bounds of the active display, or of the main display when it is gone.
  platform::Rect activeDisplayBounds();

  // --- Keyboard, text, system ----------------------------------------------

  // A key-down and key-up of a macOS virtual key code with modifier flags;
  // key, system actions, presenter keys.
  void pressKey(std::uint16_t keyCode, const std::vector<protocol::Modifier>& modifiers);
  // Types the first 2000 user-perceived characters of `text`; text.
  void typeText(const std::string& text);
  // A press and release of a media or brightness key; media.
  void pressMediaKey(protocol::MediaKey key);
  // system.
  void performSystemAction(protocol::SystemAction action);

  OutputVolume outputVolume();
  void setOutputVolume(double value);

  KeyboardLanguages keyboardLanguages();
  // Selects the first enabled source whose language matches `code`.
  void selectInputSource(const std::string& code);

  // Opens a link typed on the phone; false when it is refused (not a web or
  // mail link, no host) or the desktop could not open it.
  bool openURL(const std::string& text);
  // Wakes the display and keeps it awake for 5 seconds.
  void wakeDisplay();
  // Starts a system tool without waiting for it; failures are swallowed.
  void runTool(const platform::ToolCommand& command);

  // --- Lower-level pieces, for the server's display selection and tests ----

  // Where the pointer is: this injector's own last point while it is fresh
  // (0.25 s), else what the window system reports, else (0, 0).
  platform::Point currentCursorPoint();
  // Posts one motion (or drag, while a button is held) event at `point`.
  void postMouseMoved(platform::Point point, double dx, double dy);
  // Keeps a target on some display (the nearest one; ties to the first).
  platform::Point clampToDisplays(platform::Point point);

 private:
  explicit InputInjector(const platform::Environment& environment);

  std::optional<platform::DisplayId> displayContaining(platform::Point point);
  void setLastCursorPoint(platform::Point point);
  void postClickEvent(platform::MouseEventType type, std::int32_t button, platform::Point location,
                      std::int64_t clickState, std::int64_t eventNumber);
  void postKeyPress(std::uint16_t keyCode, std::uint64_t flags);
  void changeActiveDisplay(platform::DisplayId display);

  base::Runtime* runtime_ = nullptr;
  std::shared_ptr<platform::EventPoster> poster_;
  std::shared_ptr<platform::DisplayLayout> displays_;
  std::shared_ptr<platform::AudioOutput> audio_;
  std::shared_ptr<platform::InputSources> inputSources_;
  std::shared_ptr<platform::ProcessRunner> processRunner_;
  std::shared_ptr<platform::Workspace> workspace_;
  std::shared_ptr<platform::TextSegmenter> textSegmenter_;
  std::shared_ptr<platform::Power> power_;
  platform::SystemTools systemTools_;

  bool leftDown_ = false;
  bool rightDown_ = false;
  double pinchAccumulator_ = 0;
  std::optional<platform::Point> lastCursorPoint_;
  double lastCursorSetAt_ = 0;
  std::int64_t mouseEventNumber_ = 1;
  platform::DisplayId activeDisplayID_ = 0;
};

}  // namespace corvane::input
