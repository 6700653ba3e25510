#pragma once

// Keyboard input sources for tests: the enabled list and the selected source
// are plain members; select() records the id and selects it. A test plays a
// change made elsewhere with simulateChange(), which runs the change handler
// on its queue.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_sources.hpp"

namespace corvane::platform::fake {

class FakeInputSources final : public InputSources {
 public:
  std::vector<KeyboardInputSource> sources{{"0", {"en-US"}}};
  std::optional<KeyboardInputSource> current = KeyboardInputSource{"0", {"en-US"}};
  std::vector<std::string> selections;

  std::vector<KeyboardInputSource> enabledSources() override { return sources; }
  std::optional<KeyboardInputSource> currentSource() override { return current; }
  void select(const std::string& id) override {
    selections.push_back(id);
    for (const auto& s : sources)
      if (s.id == id) current = s;
  }
  void setChangeHandler(base::QueuePtr queue, std::function<void()> onChange) override {
    queue_ = std::move(queue);
    onChange_ = std::move(onChange);
  }

  bool observed() const { return static_cast<bool>(onChange_); }
  void simulateChange() {
    if (queue_ && onChange_) queue_->async(onChange_);
  }

 private:
  base::QueuePtr queue_;
  std::function<void()> onChange_;
};

}  // namespace corvane::platform::fake
