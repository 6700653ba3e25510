#pragma once

// How text is typed into a GNOME Wayland session, key stroke by key stroke.
// The remote-desktop session types a keysym only when a key of the
// compositor's current layout produces it (at its base, Shift or AltGr
// level) and silently drops any other. So each character of the layout goes
// as its keysym, and every other one through the Unicode entry that GTK's
// input methods and IBus offer: Ctrl+Shift+U, the code point in hex, then
// space. Apps that ignore that entry (outside GTK and IBus) do not get these
// characters; nothing better reaches them through this compositor.
//
// KeysymIndex answers "does the layout type this keysym" for one group of a
// keymap, as the compositor looks keysyms up. Pure logic, any thread.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::platform::wayland {

struct KeyStroke {
  std::uint32_t keysym = 0;
  bool pressed = false;
  bool operator==(const KeyStroke&) const = default;
};

// Whether a keysym can be typed as it stands in the current layout.
using KeysymInLayout = std::function<bool(std::uint32_t keysym)>;

// The strokes that type `text`: characters of the layout as their keysyms,
// the others through the Unicode entry (one entry per character, since an
// entry commits a single code point). A line break types Return. Control
// characters without a key of their own, and characters that need the entry
// when the layout lacks its keys (a layout without Latin letters), are left
// out.
std::vector<KeyStroke> planTyping(std::u32string_view text, const KeysymInLayout& inLayout);

// The keysyms one layout group of a keymap types: the first key (by key
// code) and level that produce each, reachable when that level is the base
// one, or Shift or AltGr (ISO_Level3_Shift) is on a key of the group too.
class KeysymIndex {
 public:
  KeysymIndex() = default;
  KeysymIndex(xkb_keymap* keymap, xkb_layout_index_t group);

  bool types(std::uint32_t keysym) const;
  bool empty() const { return firstLevel_.empty(); }

 private:
  std::unordered_map<std::uint32_t, xkb_level_index_t> firstLevel_;
};

}  // namespace corvane::platform::wayland
