#pragma once

// DisplayWake: wakes a sleeping display for the phone and keeps it awake
// for five seconds by declaring user activity, releasing the assertion
// afterwards even when the waker is gone by then. Main queue.

#include <memory>

#include "base/runtime.hpp"

namespace corvane::platform {
class Power;
}

namespace corvane::system {

inline constexpr double kWakeAssertionSeconds = 5.0;
inline constexpr char kWakeAssertionName[] = "Pallimo wake";

class DisplayWake {
 public:
  // Without a power service waking does nothing.
  DisplayWake(base::Runtime& runtime, std::shared_ptr<platform::Power> power);

  void wake();

 private:
  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::Power> power_;
};

}  // namespace corvane::system
