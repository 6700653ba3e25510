/*
 * Cuts UTF-16 text into user-perceived characters, returned as views into the caller's buffer,
 * which must therefore outlive the result.
 */
#include "platform/linux/desktop/icu_text_segmenter.hpp"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <climits>
#include <memory>

namespace corvane::platform::desktop {

std::vector<std::u16string_view> IcuTextSegmenter::graphemeClusters(std::u16string_view text,
                                                                    std::size_t maxClusters) {
  std::vector<std::u16string_view> clusters;
  if (text.empty() || maxClusters == 0) return clusters;
  // ICU counts in int32_t, so text past that length is dropped and yields no clusters.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) text = text.substr(0, INT32_MAX);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                static_cast<int32_t>(text.size()), &status),
      &ubrk_close);
  if (U_FAILURE(status) || !it) {
    // Without ICU data, fall back to one code point per character rather
    // than typing nothing.
    for (std::size_t i = 0; i < text.size() && clusters.size() < maxClusters;) {
      // A surrogate pair such as D83D DE00 stays together as two units. A lone surrogate passes as
      // one unit, so the loop still moves on.
      std::size_t length = (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() &&
                            text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                               ? 2
                               : 1;
      clusters.push_back(text.substr(i, length));
      i += length;
    }
    return clusters;
  }
  int32_t start = ubrk_first(it.get());
  // Each boundary ends one cluster and starts the next: "e", U+0301, "x" has boundaries 0, 2 and
  // 3, giving lengths 2 and 1.
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE && clusters.size() < maxClusters;
       start = end, end = ubrk_next(it.get())) {
    clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return clusters;
}

}  // namespace corvane::platform::desktop
