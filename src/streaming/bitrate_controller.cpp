#include "streaming/bitrate_controller.hpp"

#include <algorithm>

namespace corvane::streaming {

namespace {
// More than this share of dropped frames in a second counts as congestion.
constexpr double kCongestedDropShare = 0.15;
constexpr double kDecrease = 0.7;
constexpr double kIncrease = 1.2;
// Clean seconds needed before each step up: recovering slowly avoids
// oscillating around what the channel can carry.
constexpr std::int64_t kCleanSecondsPerStep = 3;
constexpr std::int64_t kHighTarget = 2'500'000;
constexpr std::int64_t kLowFloor = 500'000;
}  // namespace

void BitrateController::start(std::int64_t initial) {
  target_ = initial;
  bitrate_ = initial;
  cleanSeconds_ = 0;
}

std::int64_t BitrateController::floorFor(std::int64_t target) {
  const std::int64_t floor = target >= kHighTarget ? target / 5 : kLowFloor;
  return std::min(floor, target);
}

std::optional<std::int64_t> BitrateController::tick(std::int64_t sent, std::int64_t dropped) {
  const std::int64_t total = sent + dropped;
  if (total <= 0) return std::nullopt;  // an idle second says nothing about the channel

  const std::int64_t current = bitrate_;
  std::optional<std::int64_t> next;
  if (static_cast<double>(dropped) / static_cast<double>(total) > kCongestedDropShare) {
    next = std::max(static_cast<std::int64_t>(static_cast<double>(current) * kDecrease), floorFor(target_));
    cleanSeconds_ = 0;
  } else if (dropped == 0) {
    ++cleanSeconds_;
    if (cleanSeconds_ >= kCleanSecondsPerStep && current < target_) {
      next = std::min(static_cast<std::int64_t>(static_cast<double>(current) * kIncrease), target_);
      cleanSeconds_ = 0;
    }
  }
  if (!next || *next == current) return std::nullopt;
  bitrate_ = *next;
  return bitrate_;
}

}  // namespace corvane::streaming
