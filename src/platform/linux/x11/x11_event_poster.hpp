#pragma once

// Posts the helper's synthetic input into an X display through XTEST, as if
// a local mouse and keyboard had produced it:
// - pointer motion and buttons at absolute positions (a button event first
//   moves the pointer to its location);
// - scrolling in pixels as wheel clicks (buttons 4 to 7), the remainder
//   carried over to the next scroll;
// - keys by macOS virtual key code through the one key table
//   (x11_key_table), modifiers pressed before the key and released after it,
//   well-known macOS chords replaced by the desktop's own;
// - Unicode text one code point at a time, on the key of the current layout
//   that produces it, or on a spare key code mapped to the character for the
//   moment and restored shortly after;
// - media keys as the XF86 audio and brightness keys.
// Owns its X connection. Main queue only; the restore of spare key codes is
// delayed work on the same queue.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/queue.hpp"
#include "platform/event_poster.hpp"
#include "platform/linux/x11/x11_key_table.hpp"
#include "platform/process_runner.hpp"

namespace corvane::platform::x11 {

struct X11EventPosterOptions {
  CommandKey commandKey = CommandKey::control;
  // Pixels of scrolling per wheel click (about three lines of text).
  double pixelsPerWheelClick = 40;
  // The tool that locks the session (⌃⌘Q).
  ToolCommand lockScreen{"/usr/bin/loginctl", {"lock-session"}};
  // How long a spare key code keeps its character after its last use, so
  // that clients reading the key map late still see it.
  double spareKeyRestoreDelay = 0.5;
};

class X11EventPoster final : public EventPoster, public std::enable_shared_from_this<X11EventPoster> {
 public:
  // Null when the display cannot be opened or has no XTEST.
  static std::shared_ptr<X11EventPoster> open(const std::string& displayName, base::QueuePtr mainQueue,
                                              std::shared_ptr<ProcessRunner> runner,
                                              X11EventPosterOptions options = {});
  ~X11EventPoster() override;

  void postMouse(const MouseEvent& event) override;
  void postScroll(const ScrollEvent& event) override;
  void postKey(const KeyEvent& event) override;
  void postMediaKey(const MediaKeyEvent& event) override;

  // Restores every spare key code now (also done at destruction).
  void restoreSpareKeys();

 private:
  struct Impl;
  explicit X11EventPoster(std::unique_ptr<Impl> impl);
  void scheduleSpareRestore();

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::x11
