#pragma once

// Display-configuration changes of a GNOME Wayland session: Mutter's
// MonitorsChanged signal. One change of layout may come as a few signals;
// they are gathered for a short settle time so that the receiver re-reads
// the display list once per change.
//
// start() and stop() on the main queue; reports arrive on the given queue.

#include <atomic>
#include <memory>

#include "platform/display_change_notifier.hpp"

namespace corvane::platform::wayland {

class MutterDisplayConfig;

class MutterDisplayChangeNotifier final : public DisplayChangeNotifier {
 public:
  static constexpr double kSettleSeconds = 0.1;

  explicit MutterDisplayChangeNotifier(std::shared_ptr<MutterDisplayConfig> displays)
      : displays_(std::move(displays)) {}
  ~MutterDisplayChangeNotifier() override;

  bool start(base::QueuePtr queue, std::function<void()> onChange) override;
  void stop() override;

 private:
  std::shared_ptr<MutterDisplayConfig> displays_;
  int listener_ = 0;
  // Shared with the posted reports, which may outlive a stop.
  std::shared_ptr<std::atomic<bool>> pending_;
  std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace corvane::platform::wayland
