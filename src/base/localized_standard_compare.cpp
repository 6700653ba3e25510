#include "base/localized_standard_compare.hpp"

#include <cstddef>
#include <cstdint>

namespace corvane::base {

namespace {

// One code point from UTF-8; a malformed byte stands for itself so that every
// input still has a deterministic order.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return lead;
  }
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return lead;
    }
    value = (value << 6) | (next & 0x3F);
  }
  i += length;
  return value;
}

// Primary strength: case and Latin-1 accents do not matter.
char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0xC0 || c > 0xFF || c == 0xD7 || c == 0xF7) return c;
  // À..ÿ to their base letters.
  static constexpr char kBase[] =
      "aaaaaaaceeeeiiii"  // C0..CF
      "dnooooo*ouuuuyts"  // D0..DF (D7 is ×, DE is Þ, DF is ß)
      "aaaaaaaceeeeiiii"  // E0..EF
      "dnooooo/ouuuuyty";  // F0..FF (F7 is ÷, FE is þ)
  if (c == 0xDE || c == 0xFE) return 0xFE;  // thorn sorts as itself
  return static_cast<char32_t>(kBase[c - 0xC0]);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Compare the runs by value: skip leading zeros, then the longer run is
      // the larger number, and equal lengths compare digit by digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      const std::size_t startA = i;
      const std::size_t startB = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      const std::string_view runA = a.substr(startA, i - startA);
      const std::string_view runB = b.substr(startB, j - startB);
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    const char32_t ca = fold(nextCodePoint(a, i));
    const char32_t cb = fold(nextCodePoint(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  const bool aDone = i >= a.size();
  const bool bDone = j >= b.size();
  if (aDone != bDone) return aDone ? -1 : 1;
  // Equal at primary strength: fall back to the bytes for a total order.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace corvane::base
