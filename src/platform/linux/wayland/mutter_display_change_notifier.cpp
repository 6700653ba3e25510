/*
 * Turns bursts of configuration signals into single delayed reports on the caller's queue, with
 * flags shared between the listener and the posted reports.
 */
#include "platform/linux/wayland/mutter_display_change_notifier.hpp"

#include "platform/linux/wayland/mutter_display_config.hpp"

namespace corvane::platform::wayland {

MutterDisplayChangeNotifier::~MutterDisplayChangeNotifier() { stop(); }

bool MutterDisplayChangeNotifier::start(base::QueuePtr queue, std::function<void()> onChange) {
  stop();
  if (!queue || !onChange) return false;
  // Fresh flags for each start: a report left over from an earlier one still sees its own flag
  // switched off.
  pending_ = std::make_shared<std::atomic<bool>>(false);
  active_ = std::make_shared<std::atomic<bool>>(true);
  auto report = std::make_shared<std::function<void()>>(std::move(onChange));
  listener_ = displays_->addListener([queue, report, pending = pending_, active = active_] {
    // The first signal of a burst schedules the report; the rest ride along.
    if (pending->exchange(true)) return;
    queue->asyncAfter(kSettleSeconds, [report, pending, active] {
      // Cleared before reporting, so a change during the report schedules another. Signals at 0,
      // 30 and 60 ms give one report at about 100 ms.
      pending->store(false);
      if (active->load()) (*report)();
    });
  });
  return true;
}

void MutterDisplayChangeNotifier::stop() {
  if (listener_) displays_->removeListener(listener_);
  listener_ = 0;
  if (active_) active_->store(false);
}

}  // namespace corvane::platform::wayland
