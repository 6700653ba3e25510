#pragma once

// Display-change reports for tests: the test plays the window system with
// reportChange(), which posts the receiver's callback onto its queue.

#include <functional>
#include <utility>

#include "platform/display_change_notifier.hpp"

namespace corvane::platform::fake {

class FakeDisplayChangeNotifier final : public DisplayChangeNotifier {
 public:
  int starts = 0;
  bool watching = false;

  bool start(base::QueuePtr queue, std::function<void()> onChange) override {
    ++starts;
    watching = true;
    queue_ = std::move(queue);
    onChange_ = std::move(onChange);
    return true;
  }
  void stop() override {
    watching = false;
    queue_.reset();
    onChange_ = nullptr;
  }

  // One batch of display-configuration changes (nothing while not watching).
  void reportChange() {
    if (watching && queue_ && onChange_) queue_->async(onChange_);
  }

 private:
  base::QueuePtr queue_;
  std::function<void()> onChange_;
};

}  // namespace corvane::platform::fake
