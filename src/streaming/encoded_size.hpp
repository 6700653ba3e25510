#pragma once

// The size a stream is encoded at: the display's (or viewport's) pixel width
// capped by what the phone asked for, the height from the aspect ratio, both
// even (the encoders work on 2x2 chroma blocks) and at least 2. Pure
// function, any queue.

#include <cstdint>

namespace corvane::streaming {

struct EncodedSize {
  int width = 2;
  int height = 2;
  friend bool operator==(const EncodedSize&, const EncodedSize&) = default;
};

// `aspect` is height / width of the captured area.
EncodedSize encodedSize(std::int64_t maxWidth, std::int64_t pixelWidth, double aspect);

}  // namespace corvane::streaming
