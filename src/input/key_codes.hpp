#pragma once

// The flags a key press carries: the phone's modifiers plus the extra flags
// the arrow keys and the function-row navigation keys carry on a Mac
// keyboard. The key codes themselves are protocol/virtual_key_codes. Pure
// functions, any thread.

#include <cstdint>
#include <vector>

#include "protocol/messages.hpp"
#include "protocol/virtual_key_codes.hpp"

namespace corvane::input {

namespace keyCode = protocol::keyCode;

std::uint64_t flagOf(protocol::Modifier modifier);

// All listed modifiers' flags (duplicates count once) plus the key's own
// extra flags.
std::uint64_t keyPressFlags(std::uint16_t keyCode, const std::vector<protocol::Modifier>& modifiers);

}  // namespace corvane::input
