#pragma once

// Keeping the display awake: declaring user activity wakes a sleeping display
// and holds it awake until the assertion is released. Called on the main
// queue. Real implementation: the X screen saver and DPMS (platform/linux);
// fake: platform/fake.

#include <cstdint>
#include <string>

namespace corvane::platform {

class Power {
 public:
  virtual ~Power() = default;

  // Declares local user activity under `name`. Returns the assertion's id, or
  // 0 when none could be created.
  virtual std::uint32_t declareUserActivity(const std::string& name) = 0;

  virtual void releaseAssertion(std::uint32_t assertionId) = 0;
};

}  // namespace corvane::platform
