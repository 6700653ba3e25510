#include "base/inert_text.hpp"

#include "base/utf.hpp"

namespace corvane::base {

std::string inertText(std::string_view text) {
  // Decoding first means an escape cannot hide inside a malformed sequence.
  std::u32string points = utf16ToUtf32(utf8ToUtf16(text));
  std::erase_if(points, [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  });
  return utf32ToUtf8(points);
}

}  // namespace corvane::base
