#pragma once

// Posts the helper's synthetic input into a GNOME Wayland session through the
// remote-desktop session (MutterRemoteDesktop), as if a local mouse and
// keyboard had produced it:
// - pointer motion and buttons at absolute positions, given to the
//   compositor relative to the monitor under them (a button event first
//   moves the pointer to its location);
// - scrolling as smooth scroll axes, finer than wheel clicks: the same number
//   of pixels scrolls as far as on X11;
// - keys by macOS virtual key code through the one key table shared with
//   X11 (x11_key_table), as keysyms with their modifiers, well-known macOS
//   chords replaced by the desktop's own;
// - Unicode text as keysyms, one code point at a time, where a key of the
//   compositor's current layout produces it (the compositor finds that key
//   and level); any other character through the Unicode entry of GTK and
//   IBus (see wayland_typing_plan);
// - media keys as the XF86 audio and brightness keysyms.
// Main queue only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event_poster.hpp"
#include "platform/linux/x11/x11_key_table.hpp"
#include "platform/process_runner.hpp"

namespace corvane::platform::wayland {

class CompositorKeymap;
class MutterRemoteDesktop;

struct WaylandEventPosterOptions {
  x11::CommandKey commandKey = x11::CommandKey::control;
  // Pixels of scrolling per wheel click, as on X11.
  double pixelsPerWheelClick = 40;
  // The tool that locks the session (⌃⌘Q).
  ToolCommand lockScreen{"/usr/bin/loginctl", {"lock-session"}};
  // The compositor's layout, to tell the characters it types from those that
  // need the Unicode entry; the poster reads it itself when none is given.
  std::shared_ptr<CompositorKeymap> keymap;
};

class WaylandEventPoster final : public EventPoster {
 public:
  WaylandEventPoster(std::shared_ptr<MutterRemoteDesktop> session, std::shared_ptr<ProcessRunner> runner,
                     WaylandEventPosterOptions options = {});
  ~WaylandEventPoster() override;

  void postMouse(const MouseEvent& event) override;
  void postScroll(const ScrollEvent& event) override;
  void postKey(const KeyEvent& event) override;
  void postMediaKey(const MediaKeyEvent& event) override;

  // What a key press sends, in order: the modifier keysyms, then the key's.
  // Released in the reverse order.
  using Pressed = std::vector<std::uint32_t>;

 private:
  Pressed press(const x11::Chord& chord);
  void release(const Pressed& pressed);

  std::shared_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<ProcessRunner> runner_;
  WaylandEventPosterOptions options_;
  std::map<std::uint16_t, Pressed> pressedKeys_;      // by macOS key code
  std::map<std::int32_t, Pressed> pressedMediaKeys_;  // by media key type
  std::optional<Point> lastPointer_;
};

}  // namespace corvane::platform::wayland
