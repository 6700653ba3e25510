#pragma once

// A text segmenter for tests that follows the grapheme rules the helper's
// typing depends on, without any Unicode database: surrogate pairs, CR LF,
// combining marks, variation selectors, emoji modifiers, zero-width joiner
// sequences, emoji tag sequences and regional-indicator flag pairs stay one
// character. Good for the scripts tests use; the real segmenter is ICU's.

#include "platform/text_segmenter.hpp"

namespace corvane::platform::fake {

class FakeTextSegmenter final : public TextSegmenter {
 public:
  std::vector<std::u16string_view> graphemeClusters(std::u16string_view text,
                                                    std::size_t maxClusters) override;
};

}  // namespace corvane::platform::fake
