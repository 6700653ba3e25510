/*
 * Splits UTF-16 text into user-visible characters with fixed code point ranges. Each round decodes
 * a first code point, then extends the cluster while the following ones belong to it. The results
 * are views into the caller's text, so that text must outlive them.
 */
#include "platform/fake/fake_text_segmenter.hpp"

#include <cstdint>

namespace corvane::platform::fake {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // UTF-16 units
};

// Combines a valid surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, length 2.
// An unpaired surrogate comes back as itself with length 1, so the caller still advances. The
// index must be inside the text.
CodePoint codePointAt(std::u16string_view text, std::size_t i) {
  char16_t a = text[i];
  if (a >= 0xD800 && a <= 0xDBFF && i + 1 < text.size()) {
    char16_t b = text[i + 1];
    if (b >= 0xDC00 && b <= 0xDFFF)
      return {static_cast<char32_t>(0x10000 + ((a - 0xD800) << 10) + (b - 0xDC00)), 2};
  }
  return {a, 1};
}

bool isExtend(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || c == 0x200D;
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::vector<std::u16string_view> FakeTextSegmenter::graphemeClusters(std::u16string_view text,
                                                                     std::size_t maxClusters) {
  std::vector<std::u16string_view> clusters;
  std::size_t i = 0;
  while (i < text.size() && clusters.size() < maxClusters) {
    std::size_t start = i;
    CodePoint first = codePointAt(text, i);
    i += first.length;
    if (first.value == U'\r' && i < text.size() && text[i] == u'\n') {
      ++i;
    } else if (first.value != U'\r' && first.value != U'\n') {
      bool joinNext = false;
      bool pairedFlag = false;
      while (i < text.size()) {
        CodePoint next = codePointAt(text, i);
        if (isExtend(next.value)) {
          // Only a joiner directly before the next code point joins it; another extending mark in
          // between clears the flag.
          joinNext = next.value == 0x200D;
        } else if (joinNext && next.value >= 0x2000) {
          joinNext = false;
        } else if (isRegionalIndicator(first.value) && isRegionalIndicator(next.value) && !pairedFlag) {
          // At most one further indicator is taken, so four in a row form two flags, not one
          // cluster.
          pairedFlag = true;
        } else {
          break;
        }
        i += next.length;
      }
    }
    clusters.push_back(text.substr(start, i - start));
  }
  return clusters;
}

}  // namespace corvane::platform::fake
