#pragma once

// Conversions between the Unicode encoding forms the helper meets: UTF-8 on
// the wire, UTF-16 where text is typed (key events carry UTF-16 units) and
// code points where a window system types one character at a time. Invalid
// input never fails: each malformed sequence or lone surrogate becomes
// U+FFFD. Pure functions, any thread.

#include <string>
#include <string_view>

namespace corvane::base {

std::u16string utf8ToUtf16(std::string_view text);
std::u32string utf16ToUtf32(std::u16string_view text);
std::string utf16ToUtf8(std::u16string_view text);
std::string utf32ToUtf8(std::u32string_view text);

}  // namespace corvane::base
