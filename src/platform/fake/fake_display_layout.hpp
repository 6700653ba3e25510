#pragma once

// Displays and pointer for tests: the display list, the main display and the
// pointer position are plain members; warps are recorded and move the
// pointer. `cursor` nullopt plays a window system that cannot report it.

#include <optional>
#include <vector>

#include "platform/display_layout.hpp"

namespace corvane::platform::fake {

class FakeDisplayLayout final : public DisplayLayout {
 public:
  // One 1920x1080 display with id 1 unless a test sets others.
  std::vector<DisplayBounds> displays{{1, {0, 0, 1920, 1080}}};
  DisplayId main = 1;
  std::optional<Point> cursor = Point{960, 540};
  std::vector<Point> warps;

  std::vector<DisplayBounds> activeDisplays() override { return displays; }
  DisplayId mainDisplay() override { return main; }
  Rect bounds(DisplayId display) override {
    for (const auto& d : displays)
      if (d.id == display) return d.bounds;
    return {};
  }
  std::optional<Point> cursorPosition() override { return cursor; }
  void warpCursor(Point point) override {
    warps.push_back(point);
    cursor = point;
  }
};

}  // namespace corvane::platform::fake
