#pragma once

// Display wake on an X display: declaring user activity resets the screen
// saver, which also brings a display out of DPMS sleep, exactly as a key
// press would. The X server keeps its own idle timer, so there is nothing to
// hold or release afterwards; assertions only get ids for symmetry. Main
// queue.

#include <memory>
#include <string>

#include "platform/power.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class X11Power final : public Power {
 public:
  static std::shared_ptr<X11Power> open(const std::string& displayName);
  ~X11Power() override;

  std::uint32_t declareUserActivity(const std::string& name) override;
  void releaseAssertion(std::uint32_t assertionId) override;

 private:
  X11Power() = default;
  std::unique_ptr<XcbConnection> connection_;
  std::uint32_t lastId_ = 0;
};

}  // namespace corvane::platform::x11
