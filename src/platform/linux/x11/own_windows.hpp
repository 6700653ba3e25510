#pragma once

// OwnWindows: the helper's own on-screen windows (the laser overlay), which a
// snapshot must never show. X11 gives no way to leave a window out of a read
// of the root window, so a snapshot takes them off the screen for the moment
// of the read: `whileHidden` hides every registered window that is showing,
// runs the read and shows them again. Process-wide, any thread; reads are
// serialised with each other.

#include <functional>
#include <mutex>

namespace corvane::platform::x11 {

class OwnWindow {
 public:
  virtual ~OwnWindow() = default;
  // Takes the window off the screen until showAfterSnapshot; true when it was
  // showing (and the X server has processed the unmap).
  virtual bool hideForSnapshot() = 0;
  virtual void showAfterSnapshot() = 0;
};

class OwnWindows {
 public:
  static void add(OwnWindow* window);
  static void remove(OwnWindow* window);
  // Runs `read` with every own window hidden.
  static void whileHidden(const std::function<void()>& read);
};

}  // namespace corvane::platform::x11
