#pragma once

// Short commands a person can type into `corvane-phone session` instead of
// a message's JSON, after a "/" (given here without it):
//
//   presenter next|previous|start|stop|refresh
//   laser X Y            the dot at fractions of the screen (0..1, y from the top)
//   laser hide
//   click [left|right] [COUNT]
//
// Anything else is left to the other slash commands.

#include <optional>
#include <string_view>

#include "protocol/messages.hpp"

namespace corvane::phone {

std::optional<protocol::ClientMessage> parseShorthand(std::string_view line);

}  // namespace corvane::phone
