#pragma once

// Splits text into user-perceived characters (extended grapheme clusters),
// so that an emoji built of several code points or a letter with combining
// marks is typed as one character. Callable on any queue; stateless. Real
// implementation: ICU's character BreakIterator (platform/linux); fake: a
// small subset of the segmentation rules (platform/fake).

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane::platform {

class TextSegmenter {
 public:
  virtual ~TextSegmenter() = default;

  // The first `maxClusters` clusters of `text`, in order, as views into it.
  // Together they cover a prefix of `text` without gaps.
  virtual std::vector<std::u16string_view> graphemeClusters(std::u16string_view text,
                                                            std::size_t maxClusters) = 0;
};

}  // namespace corvane::platform
