#include "platform/linux/x11/randr_display_change_notifier.hpp"

#include <utility>

#include "platform/linux/x11/randr_monitors.hpp"

namespace corvane::platform::x11 {

RandrDisplayChangeNotifier::RandrDisplayChangeNotifier(std::string displayName)
    : displayName_(std::move(displayName)) {}

RandrDisplayChangeNotifier::~RandrDisplayChangeNotifier() { stop(); }

bool RandrDisplayChangeNotifier::start(base::QueuePtr queue, std::function<void()> onChange) {
  stop();
  if (!queue || !onChange) return false;
  auto pending = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<std::function<void()>>(std::move(onChange));
  auto watcher = std::make_unique<RandrMonitorWatcher>();
  // Watcher thread: the first notification of a burst schedules the report;
  // the report clears the flag before it runs, so a change that arrives while
  // the receiver reads the list is reported again.
  const bool started = watcher->start(displayName_, [queue, pending, report] {
    if (pending->exchange(true)) return;
    queue->asyncAfter(kSettleSeconds, [pending, report] {
      if (!pending->exchange(false)) return;
      (*report)();
    });
  });
  if (!started) return false;
  watcher_ = std::move(watcher);
  pending_ = std::move(pending);
  return true;
}

void RandrDisplayChangeNotifier::stop() {
  if (watcher_) {
    watcher_->stop();
    watcher_.reset();
  }
  // A report already posted finds the flag cleared and does nothing.
  if (pending_) {
    pending_->store(false);
    pending_.reset();
  }
}

}  // namespace corvane::platform::x11
