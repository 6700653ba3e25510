#pragma once

// The order in which file browsers list names, used for the connected-phones
// list and the installed applications: letters compared without regard to case (and Latin-1 accents), runs
// of digits compared by their numeric value, so "iPad" < "iPhone 9" <
// "iPhone 10". Pure function, any queue.

#include <string_view>

namespace corvane::base {

// Negative when `a` sorts before `b`, zero when they are the same text,
// positive otherwise. Names that differ only in case, accents or leading
// zeros are still ordered (by their bytes), so the order is total.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace corvane::base
