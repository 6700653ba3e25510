#pragma once

// ActiveDisplaySource: the one owner of "the display the phone is looking
// at", as the injector sees it. Pointer coordinates refer to that display;
// when a move carries the pointer onto another display the injector reports
// it, and the owner decides whether it becomes active. The host's display
// registry implements it. Main queue.

#include "platform/display_layout.hpp"

namespace corvane::input {

class ActiveDisplaySource {
 public:
  virtual ~ActiveDisplaySource() = default;

  virtual platform::DisplayId activeDisplayID() const = 0;

  // The pointer is now on `display`, which is not the active one.
  virtual void pointerEnteredDisplay(platform::DisplayId display) = 0;
};

}  // namespace corvane::input
