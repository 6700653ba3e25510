#pragma once

// BitrateController: the decision rule of the adaptive bitrate. Once a second
// the streamer feeds it how many frames admission let through and how many it
// had to drop because two were already in flight; it lowers the bitrate
// quickly under congestion and raises it slowly after clean seconds, never
// above the target the phone asked for. Plain state, used only on the
// streamer's capture queue; the timer and the encoder call live in the
// streamer.

#include <cstdint>
#include <optional>

namespace corvane::streaming {

class BitrateController {
 public:
  // Restarts from `initial` bits per second, which is also the ceiling.
  void start(std::int64_t initial);

  // One tick with the counts of the ending second. Returns the new bitrate
  // when it changed.
  std::optional<std::int64_t> tick(std::int64_t sent, std::int64_t dropped);

  std::int64_t bitrate() const { return bitrate_; }
  std::int64_t target() const { return target_; }
  std::int64_t cleanSeconds() const { return cleanSeconds_; }

  // The lowest bitrate congestion may reach for `target`.
  static std::int64_t floorFor(std::int64_t target);

 private:
  std::int64_t bitrate_ = 0;
  std::int64_t target_ = 0;
  std::int64_t cleanSeconds_ = 0;
};

}  // namespace corvane::streaming
