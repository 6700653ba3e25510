/*
 * Converts text between encoding forms one code point at a time. UTF-8 passes through a strict
 * decoder straight into the UTF-16 writer, while UTF-16 is first expanded into a whole UTF-32
 * string and then written as UTF-8. The decoders pair or replace surrogates, and the UTF-8 writer
 * checks again because callers can hand it raw code points.
 */
#include "base/utf.hpp"

#include <cstdint>

namespace corvane::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Relies on its input being a valid code point, which decodeUtf8 ensures. For U+1F600 the
// remainder is 0xF600, whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
void appendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

void appendUtf8(std::string& out, char32_t c) {
  // Must come before the length is chosen, so that a surrogate or out-of-range value is written as
  // the three bytes of U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at `i` (advancing it); malformed input yields
// U+FFFD and consumes the maximal ill-formed prefix, as Unicode recommends.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i++);
  if (b0 < 0x80) return b0;
  int length;
  char32_t c;
  // These bounds are narrowed for the second byte only: E0 and F0 raise lo to refuse overlong
  // forms, ED lowers hi to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence, so just this one
    // byte is consumed.
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    if (i >= s.size()) return kReplacement;
    std::uint8_t b = byte(i);
    // The offending byte stays unread: E2 82 41 yields one U+FFFD, and the next call decodes 41 as
    // the letter A.
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough without regrowth: even a four-byte sequence becomes two units, and each replacement
  // uses up at least one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) appendUtf16(out, decodeUtf8(text, i));
  return out;
}

std::u32string utf16ToUtf32(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t a = text[i];
    // A high surrogate counts only with a low one right behind it; otherwise it is replaced alone
    // and the following unit is examined on its own.
    if (a >= 0xD800 && a <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<char32_t>(0x10000 + ((a - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (a >= 0xD800 && a <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) { return utf32ToUtf8(utf16ToUtf32(text)); }

std::string utf32ToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

}  // namespace corvane::base
