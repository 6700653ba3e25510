#pragma once

// The macOS virtual key codes the helper presses itself. Key messages from
// the phone speak the same codes, so they are part of the wire vocabulary;
// input/key_codes adds the flags a press carries.

#include <cstdint>

namespace corvane::protocol {

namespace keyCode {
inline constexpr std::uint16_t kA = 0;
inline constexpr std::uint16_t kQ = 12;
inline constexpr std::uint16_t k3 = 20;
inline constexpr std::uint16_t kEqual = 24;
inline constexpr std::uint16_t kMinus = 27;
inline constexpr std::uint16_t kReturn = 36;
inline constexpr std::uint16_t kTab = 48;
inline constexpr std::uint16_t kSpace = 49;
inline constexpr std::uint16_t kF11 = 103;
inline constexpr std::uint16_t kHome = 115;
inline constexpr std::uint16_t kPageUp = 116;
inline constexpr std::uint16_t kForwardDelete = 117;
inline constexpr std::uint16_t kEnd = 119;
inline constexpr std::uint16_t kPageDown = 121;
inline constexpr std::uint16_t kLeftArrow = 123;
inline constexpr std::uint16_t kRightArrow = 124;
inline constexpr std::uint16_t kDownArrow = 125;
inline constexpr std::uint16_t kUpArrow = 126;
}  // namespace keyCode

}  // namespace corvane::protocol
