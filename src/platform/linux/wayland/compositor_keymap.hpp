#pragma once

// The keyboard layout the compositor types with, read the way every Wayland
// client learns it: a small client connection of its own whose seat keyboard
// receives the compositor's keymap (wl_keyboard.keymap), again whenever the
// layout changes. It answers which keysyms the remote-desktop session can
// type as they stand (see KeysymIndex); the others go through the Unicode
// entry.
//
// The keyboard is asked for only once the seat has one: a headless
// compositor gets its keyboard from the remote-desktop session. While no
// keymap is known, every keysym counts as typeable (the compositor then
// drops what it cannot place, as it did before this check).
//
// With several layouts in one keymap (GNOME Shell puts the user's input
// sources in one, and switches between them by its layout group) the current
// one is not told to a client without focus. It is taken from GNOME's input
// sources instead: the most recently used one (the current one), matched to
// a layout of the keymap by its name. When that fails (an input method's
// source, no GNOME settings), a keysym counts as typeable when any layout has
// it: it then goes as its keysym, as it did before this check, and only
// characters no layout has take the Unicode entry.
//
// Connects on first use; afterwards a refresh only reads what the
// compositor already sent, without waiting. Main queue only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/wayland_typing_plan.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
typedef struct _GSettings GSettings;

namespace corvane::platform::wayland {

// The group of `keymap` that holds the layout of an XKB input source id
// ("de", "de+nodeadkeys"), found by the layout's name; nullopt when none does.
std::optional<xkb_layout_index_t> groupOfInputSource(xkb_context* context, xkb_keymap* keymap,
                                                     const std::string& sourceId);

class CompositorKeymap {
 public:
  CompositorKeymap();
  ~CompositorKeymap();
  CompositorKeymap(const CompositorKeymap&) = delete;
  CompositorKeymap& operator=(const CompositorKeymap&) = delete;

  // Takes in keymap changes and the current input source; connects
  // (waiting briefly for the compositor's answers) while no keymap is known
  // yet.
  void refresh();
  bool known() const { return !groups_.empty(); }
  bool types(std::uint32_t keysym) const;

 private:
  void connect();
  void disconnect();
  bool roundtrip(int timeoutMs);
  void readPending();
  // The group of the current input source, when the keymap has several and
  // GNOME's settings tell it.
  std::optional<xkb_layout_index_t> findCurrentGroup();

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onSeatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
  static void onKeymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd, std::uint32_t size);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::uint32_t seatVersion_ = 0;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::vector<KeysymIndex> groups_;
  GSettings* inputSources_ = nullptr;
  bool inputSourcesLooked_ = false;
  // Groups of the input sources seen, for the keymap in use.
  std::map<std::string, std::optional<xkb_layout_index_t>> sourceGroups_;
  std::optional<xkb_layout_index_t> currentGroup_;
};

}  // namespace corvane::platform::wayland
