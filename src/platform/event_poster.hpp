#pragma once

// Synthetic input posted into the system's event stream as if a local mouse
// or keyboard had produced it. The vocabulary is the helper's own (mouse
// moved/dragged/down/up with click state and event number, scroll in pixels,
// key down/up with a macOS virtual key code, modifier flags and an optional
// Unicode string, media keys); each back end translates it to its window
// system in one place. Called on the main queue by the input injector.
// Real implementation: XTest (platform/linux/x11_event_poster); fake: records
// every event (platform/fake).

#include <cstdint>
#include <string>

#include "platform/geometry.hpp"

namespace corvane::platform {

// Modifier and key-class flag bits carried by key events.
namespace eventFlags {
inline constexpr std::uint64_t kShift = 0x020000;
inline constexpr std::uint64_t kControl = 0x040000;
inline constexpr std::uint64_t kAlternate = 0x080000;  // Option
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kNumericPad = 0x200000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
inline constexpr std::uint64_t kModifierMask = kShift | kControl | kAlternate | kCommand;
}  // namespace eventFlags

// The numeric values are the ones the helper's design uses for these events.
enum class MouseEventType : std::uint8_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
};

// Mouse button numbers: 0 left, 1 right.
inline constexpr std::int32_t kLeftMouseButton = 0;
inline constexpr std::int32_t kRightMouseButton = 1;

struct MouseEvent {
  MouseEventType type = MouseEventType::mouseMoved;
  Point location;              // global display space
  std::int32_t button = 0;     // kLeftMouseButton or kRightMouseButton
  std::int64_t clickState = 0; // 1 single, 2 double, 3 triple; 0 for motion
  std::int64_t eventNumber = 0;// shared by the down and up of one click; 0 for motion
  std::int64_t deltaX = 0;     // motion events: the relative move, whole points
  std::int64_t deltaY = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// A scroll in pixels; positive vertical scrolls up (content moves down),
// positive horizontal scrolls left.
struct ScrollEvent {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

struct KeyEvent {
  std::uint16_t keyCode = 0;   // macOS virtual key code
  bool isDown = true;
  std::uint64_t flags = 0;     // eventFlags bits
  // When not empty, the text this event types (at most 20 UTF-16 units);
  // the key code is then 0 and only identifies no particular key.
  std::u16string unicodeString;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Auxiliary-control key types of media and brightness keys.
namespace mediaKeyType {
inline constexpr std::int32_t kSoundUp = 0;
inline constexpr std::int32_t kSoundDown = 1;
inline constexpr std::int32_t kBrightnessUp = 2;
inline constexpr std::int32_t kBrightnessDown = 3;
inline constexpr std::int32_t kMute = 7;
inline constexpr std::int32_t kPlay = 16;
inline constexpr std::int32_t kNext = 17;
inline constexpr std::int32_t kPrevious = 18;
}  // namespace mediaKeyType

struct MediaKeyEvent {
  std::int32_t keyType = 0;  // mediaKeyType
  bool isDown = true;

  // The packed form of the event: key type in bits 16-31, state in bits 8-15
  // (0x0A pressed, 0x0B released).
  std::uint32_t data1() const {
    return (static_cast<std::uint32_t>(keyType) << 16) | (isDown ? 0xA00u : 0xB00u);
  }
  std::uint32_t modifierFlags() const { return isDown ? 0xA00u : 0xB00u; }

  friend bool operator==(const MediaKeyEvent&, const MediaKeyEvent&) = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Each event is delivered before the call returns (or dropped when it
  // cannot be built); nothing is reported back.
  virtual void postMouse(const MouseEvent& event) = 0;
  virtual void postScroll(const ScrollEvent& event) = 0;
  virtual void postKey(const KeyEvent& event) = 0;
  virtual void postMediaKey(const MediaKeyEvent& event) = 0;
};

}  // namespace corvane::platform
