#include "system/display_wake.hpp"

#include <utility>

#include "base/assert_on.hpp"
#include "platform/power.hpp"

namespace corvane::system {

DisplayWake::DisplayWake(base::Runtime& runtime, std::shared_ptr<platform::Power> power)
    : mainQueue_(runtime.mainQueue()), power_(std::move(power)) {}

void DisplayWake::wake() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!power_) return;
  const std::uint32_t id = power_->declareUserActivity(kWakeAssertionName);
  if (id == 0) return;
  // The assertion is released even if the waker is gone by then.
  mainQueue_->asyncAfter(kWakeAssertionSeconds, [power = power_, id] { power->releaseAssertion(id); });
}

}  // namespace corvane::system
