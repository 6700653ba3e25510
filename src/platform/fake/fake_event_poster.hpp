#pragma once

// An event poster for tests: records every event in posting order, each with
// the virtual time it was posted at (when a clock is set), so that tests
// assert the exact sequence a gesture produced (for example a double click's
// click states, event numbers and timing).

#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform/event_poster.hpp"

namespace corvane::platform::fake {

class FakeEventPoster final : public EventPoster {
 public:
  using Event = std::variant<MouseEvent, ScrollEvent, KeyEvent, MediaKeyEvent>;
  struct Posted {
    Event event;
    double time = 0;  // clock uptime when posted; 0 without a clock
  };

  explicit FakeEventPoster(const base::Clock* clock = nullptr) : clock_(clock) {}

  void postMouse(const MouseEvent& event) override { record(event); }
  void postScroll(const ScrollEvent& event) override { record(event); }
  void postKey(const KeyEvent& event) override { record(event); }
  void postMediaKey(const MediaKeyEvent& event) override { record(event); }

  std::vector<Posted> posted;

  // The recorded events of one kind, in order.
  std::vector<MouseEvent> mouseEvents() const { return only<MouseEvent>(); }
  std::vector<ScrollEvent> scrollEvents() const { return only<ScrollEvent>(); }
  std::vector<KeyEvent> keyEvents() const { return only<KeyEvent>(); }
  std::vector<MediaKeyEvent> mediaKeyEvents() const { return only<MediaKeyEvent>(); }

  void clear() { posted.clear(); }

 private:
  void record(Event event) { posted.push_back({std::move(event), clock_ ? clock_->uptime() : 0}); }

  template <class T>
  std::vector<T> only() const {
    std::vector<T> result;
    for (const auto& p : posted)
      if (const T* e = std::get_if<T>(&p.event)) result.push_back(*e);
    return result;
  }

  const base::Clock* clock_;
};

}  // namespace corvane::platform::fake
