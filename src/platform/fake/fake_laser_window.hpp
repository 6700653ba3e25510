/*
 * Stands in for a laser window with public members that a test can preset and read. The setters
 * overwrite the latest value, while the counters and the fade list keep the calls that a later
 * value would hide.
 */
#pragma once

// A laser window for tests: keeps the state the overlay gave it and records
// every fade.

#include <vector>

#include "platform/laser_window.hpp"

namespace corvane::platform::fake {

class FakeLaserWindow final : public LaserWindow {
 public:
  struct Fade {
    double opacity;
    double seconds;
    friend bool operator==(const Fade&, const Fade&) = default;
  };

  Rect currentFrame;
  Point dot;
  double opacity = 0;
  bool visible = false;
  int frameChanges = 0;
  int orderFrontCount = 0;
  std::vector<Fade> fades;

  Rect frame() override { return currentFrame; }
  void setFrame(const Rect& frame) override {
    currentFrame = frame;
    ++frameChanges;
  }
  void setDotPosition(Point centre) override { dot = centre; }
  // The opacity jumps to the target at once and the duration is only recorded: fadeDot(0, 0.5)
  // leaves opacity at 0 and appends {0, 0.5}.
  void fadeDot(double target, double seconds) override {
    opacity = target;
    fades.push_back({target, seconds});
  }
  bool isVisible() override { return visible; }
  void orderFront() override {
    visible = true;
    ++orderFrontCount;
  }
  void orderOut() override { visible = false; }
};

}  // namespace corvane::platform::fake
