#pragma once

// Tells when the machine's display configuration changed: a display was
// connected or disconnected, moved, resized or made the main one. The server
// re-reads its display list after each report. Real implementation: RandR
// screen-change and monitor notifications (platform/linux); fake:
// platform/fake/fake_display_change_notifier.
//
// start() and stop() are called on the main queue; reports are delivered on
// the queue given to start(), one per batch of changes, and carry nothing:
// the receiver asks the capture service for the new list.

#include <functional>

#include "base/queue.hpp"

namespace corvane::platform {

class DisplayChangeNotifier {
 public:
  virtual ~DisplayChangeNotifier() = default;

  // Starts watching; `onChange` runs on `queue` after every batch of changes.
  // False when the window system cannot report changes (nothing will run).
  virtual bool start(base::QueuePtr queue, std::function<void()> onChange) = 0;

  // Stops watching. A report already posted to the queue may still run.
  virtual void stop() = 0;
};

}  // namespace corvane::platform
