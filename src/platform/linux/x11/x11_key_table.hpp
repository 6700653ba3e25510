#pragma once

// The one translation from the helper's key vocabulary (macOS virtual key
// codes and modifier flags) to the X11 desktop's: key codes to keysyms, the
// Command modifier to Control (or Super), media key types to XF86 keysyms,
// and well-known macOS chords to the Linux desktop's own conventions.
// Pure tables, any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::platform::x11 {

using KeySym = std::uint32_t;

// X modifiers the poster presses around a key, as keysyms of the left-hand
// modifier keys.
namespace xmod {
inline constexpr std::uint32_t kShift = 1u << 0;
inline constexpr std::uint32_t kControl = 1u << 1;
inline constexpr std::uint32_t kAlt = 1u << 2;
inline constexpr std::uint32_t kSuper = 1u << 3;
}  // namespace xmod

enum class CommandKey { control, super };

// The keysym of a macOS virtual key code; nullopt for codes no Mac keyboard
// sends.
std::optional<KeySym> keysymForMacKey(std::uint16_t keyCode, CommandKey commandKey);

// The keysym of a media key type; nullopt when unknown.
std::optional<KeySym> keysymForMediaKey(std::int32_t keyType);

// X modifiers for the helper's modifier flags.
std::uint32_t xModifiersForFlags(std::uint64_t flags, CommandKey commandKey);

// The keysyms of the X modifiers, in pressing order.
std::vector<KeySym> modifierKeysyms(std::uint32_t xModifiers);

// What a key press becomes on the Linux desktop.
struct Chord {
  enum class Kind { keys, lockScreen };
  Kind kind = Kind::keys;
  KeySym keysym = 0;
  std::uint32_t xModifiers = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
};

// The desktop's equivalent of a well-known macOS chord (exact modifier
// match), or nullopt when the key is translated one to one.
std::optional<Chord> desktopChord(std::uint16_t keyCode, std::uint64_t flags);

// The complete translation of a key press: a desktop chord where one exists,
// otherwise the key's keysym with the translated modifiers. nullopt when the
// key code means nothing.
std::optional<Chord> translateKey(std::uint16_t keyCode, std::uint64_t flags, CommandKey commandKey);

}  // namespace corvane::platform::x11
