#pragma once

// The laser dot on X11: a small override-redirect window that follows the dot
// over the display (only the dot's square is a window, so a move is cheap
// and nothing but the dot is ever painted over other windows), with an empty
// XFixes input shape so every click goes through to the windows beneath.
// With a compositing manager running it is a 32-bit ARGB window that draws
// the glowing dot with its soft halo and fades; without one it is a shaped
// window carrying the solid dot and its ring, shown or hidden at the middle
// of a fade. Its picture is the window's background pixmap, so the X server
// repaints it without the helper reading events. It registers with
// OwnWindows, so snapshots leave it out.
//
// Called on the main queue; a small animation thread of its own plays the
// fades. The X connection is opened on first use.

#include <xcb/xcb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/laser_window.hpp"
#include "platform/linux/x11/own_windows.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

class X11LaserWindow final : public LaserWindow, public OwnWindow {
 public:
  explicit X11LaserWindow(std::string displayName);
  ~X11LaserWindow() override;

  X11LaserWindow(const X11LaserWindow&) = delete;
  X11LaserWindow& operator=(const X11LaserWindow&) = delete;

  // LaserWindow
  Rect frame() override;
  void setFrame(const Rect& frame) override;
  void setDotPosition(Point centre) override;
  void fadeDot(double opacity, double seconds) override;
  bool isVisible() override;
  void orderFront() override;
  void orderOut() override;

  // OwnWindow
  bool hideForSnapshot() override;
  void showAfterSnapshot() override;

  // True once the window exists and draws with alpha (a compositor runs).
  bool isComposited();

 private:
  bool ensureWindowLocked();
  void placeLocked();
  void drawLocked(double opacity);
  double currentOpacityLocked() const;
  void animate();

  const std::string displayName_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<XcbConnection> connection_;
  bool connectFailed_ = false;
  xcb_window_t window_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
  bool composited_ = false;
  int side_ = 0;

  Rect frame_;
  Point dot_;
  bool mapped_ = false;
  bool hiddenForSnapshot_ = false;
  // The fade: from `fadeFrom_` at `fadeStart_` to `fadeTo_` over `fadeSeconds_`.
  double fadeFrom_ = 0;
  double fadeTo_ = 0;
  double fadeSeconds_ = 0;
  std::chrono::steady_clock::time_point fadeStart_;
  double drawnOpacity_ = -1;
  bool stopping_ = false;
  std::thread animator_;
};

}  // namespace corvane::platform::x11
