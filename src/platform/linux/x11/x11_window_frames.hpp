#pragma once

// The front window of an application as the window manager knows it: the
// active window (_NET_ACTIVE_WINDOW, or the window holding the input focus
// where no window manager runs) when it belongs to the process
// (_NET_WM_PID), else the process's top-most window in the stacking order.
// Frames are in root coordinates and include the window manager's
// decorations (_NET_FRAME_EXTENTS). Own connection, any queue (calls are
// serialised).

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

class X11WindowFrames final : public WindowFrames {
 public:
  // Null without a display.
  static std::shared_ptr<X11WindowFrames> open(const std::string& displayName);

  std::optional<Rect> focusedWindowFrame(std::int32_t processID) override;
  std::optional<Rect> mainWindowFrame(std::int32_t processID) override;

  // The process owning the active window, for the helper's own stand-ins and
  // tests; nullopt when none can be told.
  std::optional<std::int32_t> activeWindowProcess();

 private:
  explicit X11WindowFrames(std::unique_ptr<XcbConnection> connection);
  xcb_window_t activeWindowLocked();
  std::optional<std::int32_t> processOfLocked(xcb_window_t window);
  std::optional<Rect> frameOfLocked(xcb_window_t window);

  std::mutex mutex_;
  std::unique_ptr<XcbConnection> connection_;
  xcb_atom_t activeAtom_ = XCB_ATOM_NONE;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
  xcb_atom_t stackingAtom_ = XCB_ATOM_NONE;
  xcb_atom_t extentsAtom_ = XCB_ATOM_NONE;
};

}  // namespace corvane::platform::x11
