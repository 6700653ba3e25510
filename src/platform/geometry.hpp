#pragma once

// Points and rectangles in the global display space: points, origin at the
// top-left corner of the main display, y growing downward. Displays, pointer
// positions and synthetic mouse events all use this space. Plain values,
// usable on any queue.

#include <algorithm>
#include <cmath>

namespace corvane::platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }

  // Half-open: the right and bottom edges belong to the neighbour.
  bool contains(Point p) const {
    return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace corvane::platform
