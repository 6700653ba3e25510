#pragma once

// When a still picture is re-encoded. After the last captured frame the
// streamer re-encodes it at 0.25, 0.6 and 1.4 s and then every 2.5 s, each
// time a little later in presentation time, so that the encoder keeps
// sharpening a screen that does not change. Pure function, any queue.

namespace corvane::streaming {

// Milliseconds by which each re-encode moves past the previous one in both
// presentation and wire time, so that timestamps keep increasing.
inline constexpr int kRefineStepMs = 15;

// Seconds from arming step `step` to running it; 0 when `immediate`.
double refineDelay(int step, bool immediate);

}  // namespace corvane::streaming
