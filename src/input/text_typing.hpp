#pragma once

// How typed text becomes key events: the first `maxCharacters` user-perceived
// characters, each either a Return or Tab press (a line break or a tab alone)
// or down/up pairs carrying the character's UTF-16 units, at most 20 units per
// pair. Pure function over a segmenter, any thread.

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/event_poster.hpp"
#include "platform/text_segmenter.hpp"

namespace corvane::input {

inline constexpr std::size_t kMaxTypedCharacters = 2000;
inline constexpr std::size_t kMaxUnicodeUnitsPerEvent = 20;

std::vector<platform::KeyEvent> keyEventsForText(std::string_view utf8, platform::TextSegmenter& segmenter,
                                                 std::size_t maxCharacters = kMaxTypedCharacters);

}  // namespace corvane::input
