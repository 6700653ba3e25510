/*
 * Builds a key event's flag mask in two steps: each modifier is mapped to its platform flag and
 * ORed in, then the key code alone decides which extra flags join them.
 */
#include "input/key_codes.hpp"

#include "platform/event_poster.hpp"

namespace corvane::input {

std::uint64_t flagOf(protocol::Modifier modifier) {
  using protocol::Modifier;
  switch (modifier) {
    case Modifier::command: return platform::eventFlags::kCommand;
    case Modifier::option: return platform::eventFlags::kAlternate;
    case Modifier::control: return platform::eventFlags::kControl;
    case Modifier::shift: return platform::eventFlags::kShift;
  }
  // Reached only by a value outside the four enumerators; zero leaves the caller's mask unchanged.
  return 0;
}

std::uint64_t keyPressFlags(std::uint16_t code, const std::vector<protocol::Modifier>& modifiers) {
  std::uint64_t flags = 0;
  for (auto m : modifiers) flags |= flagOf(m);
  switch (code) {
    case keyCode::kLeftArrow:
    case keyCode::kRightArrow:
    case keyCode::kDownArrow:
    case keyCode::kUpArrow:
      // Shift with the left arrow gives kShift | kSecondaryFn | kNumericPad; an empty modifier
      // list still gives the last two.
      flags |= platform::eventFlags::kSecondaryFn | platform::eventFlags::kNumericPad;
      break;
    case keyCode::kHome:
    case keyCode::kEnd:
    case keyCode::kPageUp:
    case keyCode::kPageDown:
    case keyCode::kForwardDelete:
    case keyCode::kF11:
      flags |= platform::eventFlags::kSecondaryFn;
      break;
    // Other codes keep just the modifiers' flags, so without modifiers the result is 0.
    default:
      break;
  }
  return flags;
}

}  // namespace corvane::input
