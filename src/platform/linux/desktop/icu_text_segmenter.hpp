#pragma once

// Grapheme clusters by ICU's character BreakIterator (the Unicode
// segmentation rules with ICU's current data: emoji sequences, Indic
// conjuncts, Hangul syllables). Stateless; a fresh iterator per call, so it
// is safe from any thread.

#include "platform/text_segmenter.hpp"

namespace corvane::platform::desktop {

class IcuTextSegmenter final : public TextSegmenter {
 public:
  std::vector<std::u16string_view> graphemeClusters(std::u16string_view text, std::size_t maxClusters) override;
};

}  // namespace corvane::platform::desktop
