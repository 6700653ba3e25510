#include "streaming/refine_schedule.hpp"

#include <array>

namespace corvane::streaming {

namespace {
// Cumulative seconds after the last real frame of the first refinements.
constexpr std::array<double, 3> kRefineDelays{0.25, 0.6, 1.4};
constexpr double kSteadyRefineInterval = 2.5;
}  // namespace

double refineDelay(int step, bool immediate) {
  if (immediate) return 0;
  if (step <= 0) return kRefineDelays[0];
  if (step < static_cast<int>(kRefineDelays.size())) {
    return kRefineDelays[static_cast<std::size_t>(step)] - kRefineDelays[static_cast<std::size_t>(step) - 1];
  }
  return kSteadyRefineInterval;
}

}  // namespace corvane::streaming
