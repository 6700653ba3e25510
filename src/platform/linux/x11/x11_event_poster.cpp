/*
 * Turns mouse, scroll, key and media-key events into XTest input on an X server. A key is
 * translated to a keysym, looked up in a table built from the server's keymap, and pressed with
 * the modifiers its level needs; a keysym the table lacks is put on a borrowed, empty key code for
 * a while. What a key-down pressed is recorded, so its key-up releases the same codes even if the
 * keymap changed in between. Borrowed codes are given back by a delayed task or by the destructor.
 * Requests are buffered and flushed at the end of a post call.
 */
#include "platform/linux/x11/x11_event_poster.hpp"

#include <xcb/xcb.h>
// xkb.h names a member "explicit"; it is never used here.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/utf.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {
namespace {

constexpr std::uint8_t kLeftButton = 1;
constexpr std::uint8_t kRightButton = 3;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;
// Bounds the clicks one scroll event can send per axis; every click costs a press and a release
// request.
constexpr int kMaxWheelClicksPerScroll = 100;

// Modifier keysyms that may be held to reach a level of a key. Control and
// Alt are excluded (they would turn typing into shortcuts), so are the locks
// (pressing them would toggle).
bool isLevelModifier(KeySym keysym) {
  return keysym == XKB_KEY_Shift_L || keysym == XKB_KEY_Shift_R || keysym == XKB_KEY_ISO_Level3_Shift ||
         keysym == XKB_KEY_ISO_Level5_Shift || keysym == XKB_KEY_Mode_switch;
}

// Rounds down and clamps to the protocol's 16-bit range, so -0.5 becomes -1 and 40000 becomes
// 32767. Casting NaN or an out-of-range double would be undefined behaviour, so non-finite values
// give 0.
std::int16_t coordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::floor(v), -32768.0, 32767.0));
}

}  // namespace

// Connection, keyboard map and held keys behind the public class. The methods that press keys rely
// on refreshKeyboard() having run first, because the lookup table and the active group are updated
// only there.
struct X11EventPoster::Impl {
  // Where a keysym is on the keyboard: the key code and the real modifiers
  // (bits 0-7) to hold for its level.
  struct KeyLocation {
    std::uint8_t keycode = 0;
    std::uint8_t modifiers = 0;
  };
  // What a key-down pressed, so that its key-up releases exactly that.
  struct Pressed {
    std::uint8_t keycode = 0;
    std::vector<std::uint8_t> modifierKeycodes;  // in pressing order
  };
  // An empty key code that can carry a keysym the layout lacks. A keysym of 0 means it is not
  // borrowed at the moment; lastUse is the counter value of its latest use and decides which spare
  // is reassigned first.
  struct Spare {
    std::uint8_t keycode = 0;
    KeySym keysym = 0;
    std::uint64_t lastUse = 0;
  };

  std::unique_ptr<XcbConnection> connection;
  // Borrowed from connection and valid only as long as it lives.
  xcb_connection_t* c = nullptr;
  base::QueuePtr queue;
  std::shared_ptr<ProcessRunner> runner;
  X11EventPosterOptions options;

  // Keyboard map.
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  std::int32_t deviceId = -1;
  std::uint8_t xkbEventBase = 0;
  bool hasXkb = false;
  // Starts true so that the first key reads the keymap; later set by drainEvents() when somebody
  // else changes the map.
  bool keymapStale = true;
  std::uint32_t group = 0;
  // Separate from keymapStale because a mere group switch needs a new table but not a new keymap
  // from the server.
  bool lookupStale = true;
  std::unordered_map<KeySym, KeyLocation> lookup;
  std::array<std::uint8_t, 8> levelModifierKeycode{};  // per real modifier; 0 = not usable
  std::uint8_t minKeycode = 8;
  std::uint8_t maxKeycode = 255;
  std::uint8_t keysymsPerKeycode = 2;

  std::vector<Spare> spares;
  std::uint64_t useCounter = 0;
  base::WorkItem restoreWork;

  std::map<std::uint16_t, Pressed> pressedKeys;      // by macOS key code
  std::map<std::int32_t, Pressed> pressedMediaKeys;  // by media key type
  std::optional<std::pair<std::int16_t, std::int16_t>> lastPointer;
  // Pixels scrolled but not yet worth a whole wheel click, kept with their sign for the next
  // scroll event.
  double scrollRemainderVertical = 0;
  double scrollRemainderHorizontal = 0;

  // The xkb objects are reference-counted C objects and need an explicit unref. Either may be null
  // when XKB could not be set up.
  ~Impl() {
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  bool usable() const { return c && !connection->hasError(); }

  // Only queues the request; the public methods flush once their whole sequence is queued. A
  // motion names the root window and has detail 0, which makes x and y absolute root coordinates
  // instead of an offset.
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? connection->root() : XCB_NONE,
                        x, y, 0);
  }

  void movePointer(std::int16_t x, std::int16_t y) {
    fake(XCB_MOTION_NOTIFY, 0, x, y);
    lastPointer = std::make_pair(x, y);
  }

  // --- Keyboard map ----------------------------------------------------------

  void setUpKeyboard() {
    // Runs once, from open(). If XKB or the core keyboard device is unavailable, hasXkb ends up
    // false, the lookup table stays empty and keysyms are typed through the spare key codes alone.
    xcb_keycode_t first = connection->screen() ? xcb_get_setup(c)->min_keycode : 8;
    minKeycode = first;
    maxKeycode = xcb_get_setup(c)->max_keycode;

    hasXkb = xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase,
                                         nullptr) == 1;
    if (hasXkb) {
      deviceId = xkb_x11_get_core_keyboard_device_id(c);
      context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      hasXkb = deviceId >= 0 && context;
    }
    if (hasXkb) {
      // These notifications are what lets drainEvents() notice that the cached keymap is out of
      // date, without asking the server for the whole map on every key.
      const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      const std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                     XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                     XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                     XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
      xcb_xkb_select_events_details_t details{};
      details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
      details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
      xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(deviceId), events, 0, 0, mapParts, mapParts,
                                &details);
    }
    findSpareKeycodes();
  }

  // Key codes that produce nothing in the core map: free to borrow.
  void findSpareKeycodes() {
    // For key codes 8 to 255 this is 248, and index k stands for key code minKeycode + k, so the
    // search below starts at 247, key code 255.
    const int count = maxKeycode - minKeycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping{xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, minKeycode, static_cast<std::uint8_t>(count)), nullptr)};
    if (!mapping) return;
    // Also the number of columns mapKeycode() writes, so it must not be zero.
    keysymsPerKeycode = std::max<std::uint8_t>(1, mapping->keysyms_per_keycode);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    // Prefer the highest codes: they are the least likely to be a real key.
    for (int k = count - 1; k >= 0 && spares.size() < 8; --k) {
      // Skips a key whose row would reach past the keysyms the reply really holds.
      if ((k + 1) * keysymsPerKeycode > length) continue;
      bool empty = true;
      for (int s = 0; s < keysymsPerKeycode; ++s) empty = empty && syms[k * keysymsPerKeycode + s] == XCB_NO_SYMBOL;
      if (empty) spares.push_back({static_cast<std::uint8_t>(minKeycode + k), 0, 0});
    }
  }

  // Spares are left out of the lookup table, and changes to them are not taken for a new layout;
  // both depend on this test.
  bool isSpare(std::uint8_t keycode) const {
    return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.keycode == keycode; });
  }

  bool rangeIsSpare(int first, int count) const {
    for (int k = first; k < first + count; ++k)
      if (!isSpare(static_cast<std::uint8_t>(k))) return false;
    return true;
  }

  // Reads what happened to the keyboard map since the last key, ignoring the
  // notifications of this poster's own spare-key changes.
  void drainEvents() {
    // Polling never blocks. Each event is owned by this loop and must be freed with free().
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit only marks events sent by another client, so it is masked off before the type
      // is compared.
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) {
        auto* e = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (e->request != XCB_MAPPING_KEYBOARD || !rangeIsSpare(e->first_keycode, e->count)) keymapStale = true;
      } else if (hasXkb && type == xkbEventBase) {
        // All XKB events share one event code and differ in xkbType, which sits at the same offset
        // in each of them, so any XKB event struct will do for reading it.
        const std::uint8_t xkbType = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event)->xkbType;
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
          keymapStale = true;
        } else if (xkbType == XCB_XKB_MAP_NOTIFY) {
          auto* e = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event);
          // Borrowing or returning a spare changes keysyms and nothing else. Without this test the
          // poster's own remapping would force a full keymap read on the next key.
          bool ownChange = e->nTypes == 0 && e->nModMapKeys == 0 && e->nKeySyms > 0 &&
                           rangeIsSpare(e->firstKeySym, e->nKeySyms);
          if (!ownChange) keymapStale = true;
        }
      }
      std::free(event);
    }
  }

  // Brings the map up to date before a key is pressed. The order matters: events decide whether
  // the keymap is read again, and both the keymap and the group decide whether the table is
  // rebuilt.
  void refreshKeyboard() {
    drainEvents();
    if (!hasXkb) return;
    if (keymapStale) {
      xkb_keymap* fresh = xkb_x11_keymap_new_from_device(context, c, deviceId, XKB_KEYMAP_COMPILE_NO_FLAGS);
      // If the read fails, the previous keymap and level modifiers stay in use until another
      // change is reported.
      if (fresh) {
        if (keymap) xkb_keymap_unref(keymap);
        keymap = fresh;
        readLevelModifiers();
      }
      keymapStale = false;
      lookupStale = true;
    }
    // The group is asked for on each call, since the selected events cover map changes but not
    // group switches.
    XcbReply<xcb_xkb_get_state_reply_t> state{
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, static_cast<xcb_xkb_device_spec_t>(deviceId)), nullptr)};
    if (state && state->group != group) {
      group = state->group;
      lookupStale = true;
    }
    if (lookupStale && keymap) buildLookup();
  }

  // Gives 0 for a key without layouts, and for one whose first level has no keysym or several.
  KeySym levelZeroKeysym(std::uint8_t keycode) const {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_num_layouts_for_key(keymap, keycode) == 0) return 0;
    int n = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms);
    return n == 1 ? syms[0] : 0;
  }

  // For each real modifier, a key that sets it and may be held for a level.
  void readLevelModifiers() {
    // Cleared first, so a modifier that no longer has a suitable key counts as unusable rather
    // than keeping an old key code.
    levelModifierKeycode.fill(0);
    XcbReply<xcb_get_modifier_mapping_reply_t> mapping{
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)};
    if (!mapping) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < perModifier; ++k) {
        // The reply is a table of 8 rows, one per real modifier, with perModifier codes each; 0
        // marks an unused slot. With 4 per row, the second key of modifier 2 is at index 9.
        std::uint8_t code = codes[m * perModifier + k];
        if (code != 0 && isLevelModifier(levelZeroKeysym(code))) {
          levelModifierKeycode[static_cast<std::size_t>(m)] = code;
          break;
        }
      }
    }
  }

  // Maps each keysym of the active group to the key that reaches it with the fewest held
  // modifiers. On a tie the lowest key code and level stay, because they are inserted first.
  void buildLookup() {
    lookup.clear();
    lookupStale = false;
    std::uint8_t usable = 0;
    for (int m = 0; m < 8; ++m)
      if (levelModifierKeycode[static_cast<std::size_t>(m)]) usable |= static_cast<std::uint8_t>(1u << m);

    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never pass a
    // maximum of 255.
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
      if (isSpare(static_cast<std::uint8_t>(keycode))) continue;
      const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
      if (layouts == 0) continue;
      // Keys may have fewer layouts than the keyboard has groups. Group 2 on a key with two
      // layouts wraps to layout 0.
      const xkb_layout_index_t layout = group % layouts;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms) != 1) continue;
        std::array<xkb_mod_mask_t, 8> masks{};
        std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, keycode, layout, level, masks.data(), masks.size());
        // A first level listed without a modifier combination is taken as reachable with nothing
        // held.
        if (n == 0 && level == 0) masks[n++] = 0;
        std::optional<std::uint8_t> best;
        for (std::size_t i = 0; i < n; ++i) {
          // Drops combinations that need a modifier without a holdable key. If only bits 0 and 7
          // are usable, usable is 0x81: mask 0x01 passes and 0x02 is rejected. As usable has 8
          // bits, a mask that passes also fits the narrowing cast.
          if (masks[i] & ~xkb_mod_mask_t{usable}) continue;
          auto mask = static_cast<std::uint8_t>(masks[i]);
          if (!best || std::popcount(mask) < std::popcount(*best)) best = mask;
        }
        if (!best) continue;
        auto [it, inserted] = lookup.try_emplace(syms[0], KeyLocation{static_cast<std::uint8_t>(keycode), *best});
        if (!inserted && std::popcount(*best) < std::popcount(it->second.modifiers))
          it->second = {static_cast<std::uint8_t>(keycode), *best};
      }
    }
  }

  // --- Spare key codes ---------------------------------------------------------

  void mapKeycode(std::uint8_t keycode, KeySym keysym) {
    // Every column gets the same keysym, so the character does not depend on a shift level and
    // locate() can return a spare with no modifiers.
    std::vector<xcb_keysym_t> syms(keysymsPerKeycode, keysym);
    xcb_change_keyboard_mapping(c, 1, keycode, keysymsPerKeycode, syms.data());
  }

  // Picks a code for the keysym in this order: a spare already carrying it, an unborrowed spare,
  // then the one used longest ago. With spares last used at 5, 3 and 9, all borrowed, the second
  // is remapped.
  std::optional<std::uint8_t> spareFor(KeySym keysym) {
    if (spares.empty()) return std::nullopt;
    Spare* chosen = nullptr;
    for (auto& s : spares)
      if (s.keysym == keysym) chosen = &s;
    if (!chosen) {
      for (auto& s : spares)
        if (!chosen || (s.keysym == 0 && chosen->keysym != 0) ||
            ((s.keysym == 0) == (chosen->keysym == 0) && s.lastUse < chosen->lastUse))
          chosen = &s;
      mapKeycode(chosen->keycode, keysym);
      chosen->keysym = keysym;
    }
    chosen->lastUse = ++useCounter;
    return chosen->keycode;
  }

  // Empties the borrowed codes again and tells the caller whether there is anything to flush.
  bool restoreSpares() {
    bool any = false;
    for (auto& s : spares) {
      if (s.keysym == 0) continue;
      mapKeycode(s.keycode, XCB_NO_SYMBOL);
      s.keysym = 0;
      any = true;
    }
    return any;
  }

  bool sparesInUse() const {
    return std::any_of(spares.begin(), spares.end(), [](const Spare& s) { return s.keysym != 0; });
  }

  // --- Key presses -------------------------------------------------------------

  std::optional<KeyLocation> locate(KeySym keysym, bool allowSpare) {
    if (auto it = lookup.find(keysym); it != lookup.end()) return it->second;
    if (!allowSpare) return std::nullopt;
    if (auto spare = spareFor(keysym)) return KeyLocation{*spare, 0};
    return std::nullopt;
  }

  // Presses `keysym` with the X modifiers held; returns what to release.
  std::optional<Pressed> press(KeySym keysym, std::uint32_t xModifiers) {
    auto location = locate(keysym, true);
    if (!location) return std::nullopt;
    Pressed pressed;
    pressed.keycode = location->keycode;
    // Skips the main key itself and codes already held, so a Shift wanted both by the chord and by
    // the key's level is pressed once and later released once.
    auto hold = [&](std::uint8_t keycode) {
      if (keycode == 0 || keycode == pressed.keycode) return;
      if (std::find(pressed.modifierKeycodes.begin(), pressed.modifierKeycodes.end(), keycode) !=
          pressed.modifierKeycodes.end())
        return;
      fake(XCB_KEY_PRESS, keycode);
      pressed.modifierKeycodes.push_back(keycode);
    };
    // Modifiers go down before the key, because the server applies the modifier state in force
    // when the key press arrives.
    for (KeySym modifier : modifierKeysyms(xModifiers))
      if (auto m = locate(modifier, false)) hold(m->keycode);
    for (int m = 0; m < 8; ++m)
      if (location->modifiers & (1u << m)) hold(levelModifierKeycode[static_cast<std::size_t>(m)]);
    fake(XCB_KEY_PRESS, pressed.keycode);
    return pressed;
  }

  // Undoes press() in reverse: the key first, then the modifiers from last to first, so the key is
  // never left down without its modifiers.
  void release(const Pressed& pressed) {
    fake(XCB_KEY_RELEASE, pressed.keycode);
    for (auto it = pressed.modifierKeycodes.rbegin(); it != pressed.modifierKeycodes.rend(); ++it)
      fake(XCB_KEY_RELEASE, *it);
  }

  // Presses and releases at once, so typed text leaves no entry in pressedKeys. A code point
  // without a keysym is skipped.
  void typeCodePoint(char32_t codePoint) {
    xkb_keysym_t keysym = xkb_utf32_to_keysym(codePoint);
    if (keysym == XKB_KEY_NoSymbol) return;
    if (auto pressed = press(keysym, 0)) release(*pressed);
  }
};

std::shared_ptr<X11EventPoster> X11EventPoster::open(const std::string& displayName, base::QueuePtr mainQueue,
                                                     std::shared_ptr<ProcessRunner> runner,
                                                     X11EventPosterOptions options) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  xcb_connection_t* c = connection->raw();
  XcbReply<xcb_test_get_version_reply_t> version{xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr)};
  // No reply means the server lacks XTest, and without it no input can be posted.
  if (!version) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  impl->c = c;
  impl->queue = std::move(mainQueue);
  impl->runner = std::move(runner);
  impl->options = std::move(options);
  // Written as a negation so that NaN is replaced too, along with zero and negative values;
  // postScroll() divides by this.
  if (!(impl->options.pixelsPerWheelClick > 0)) impl->options.pixelsPerWheelClick = 40;
  impl->setUpKeyboard();
  // Sends the event selection now, so keyboard changes before the first key are reported as well.
  xcb_flush(c);
  return std::shared_ptr<X11EventPoster>(new X11EventPoster(std::move(impl)));
}

X11EventPoster::X11EventPoster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11EventPoster::~X11EventPoster() {
  // Cancelled before the early return, so that no restore stays pending even when the connection
  // has failed.
  impl_->restoreWork.cancel();
  if (!impl_->usable()) return;
  // Nothing stays held or borrowed after the helper is gone.
  for (const auto& [code, pressed] : impl_->pressedKeys) impl_->release(pressed);
  for (const auto& [type, pressed] : impl_->pressedMediaKeys) impl_->release(pressed);
  impl_->restoreSpares();
  xcb_flush(impl_->c);
}

void X11EventPoster::postMouse(const MouseEvent& event) {
  if (!impl_->usable()) return;
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) return;
  const std::int16_t x = coordinate(event.location.x);
  const std::int16_t y = coordinate(event.location.y);
  // Any button other than the right one is posted as the left.
  const std::uint8_t button = event.button == kRightMouseButton ? kRightButton : kLeftButton;
  switch (event.type) {
    case MouseEventType::mouseMoved:
    case MouseEventType::leftMouseDragged:
    case MouseEventType::rightMouseDragged:
      // A drag is plain motion for X: the button is still down from its own press event.
      impl_->movePointer(x, y);
      break;
    case MouseEventType::leftMouseDown:
    case MouseEventType::rightMouseDown:
    case MouseEventType::leftMouseUp:
    case MouseEventType::rightMouseUp: {
      // A button event happens where it says, as a hardware click would.
      if (impl_->lastPointer != std::make_pair(x, y)) impl_->movePointer(x, y);
      const bool down = event.type == MouseEventType::leftMouseDown || event.type == MouseEventType::rightMouseDown;
      impl_->fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
      break;
    }
  }
  xcb_flush(impl_->c);
}

void X11EventPoster::postScroll(const ScrollEvent& event) {
  if (!impl_->usable()) return;
  // With a step of 40, a scroll of 100 pixels gives 2 clicks and leaves 20; another 20 completes a
  // third click. Clicks beyond the limit are dropped rather than saved, because the remainder is
  // reduced by the unclamped number.
  const double step = impl_->options.pixelsPerWheelClick;
  auto clicks = [&](double& remainder, std::int32_t pixels) {
    // A change of direction drops what was left of the other way.
    if ((remainder > 0 && pixels < 0) || (remainder < 0 && pixels > 0)) remainder = 0;
    remainder += pixels;
    double whole = std::trunc(remainder / step);
    remainder -= whole * step;
    return static_cast<int>(std::clamp(whole, -double(kMaxWheelClicksPerScroll), double(kMaxWheelClicksPerScroll)));
  };
  auto wheel = [&](int count, std::uint8_t positive, std::uint8_t negative) {
    // The sign selects the wheel button and the magnitude the number of press and release pairs; a
    // count of 0 sends nothing.
    const std::uint8_t button = count > 0 ? positive : negative;
    for (int i = 0; i < std::abs(count); ++i) {
      impl_->fake(XCB_BUTTON_PRESS, button);
      impl_->fake(XCB_BUTTON_RELEASE, button);
    }
  };
  // Positive vertical scrolls up, positive horizontal scrolls left.
  wheel(clicks(impl_->scrollRemainderVertical, event.vertical), kWheelUp, kWheelDown);
  wheel(clicks(impl_->scrollRemainderHorizontal, event.horizontal), kWheelLeft, kWheelRight);
  xcb_flush(impl_->c);
}

// Text takes precedence over the key code: when the event carries a string, its key code and flags
// are not used.
void X11EventPoster::postKey(const KeyEvent& event) {
  if (!impl_->usable()) return;
  impl_->refreshKeyboard();
  if (!event.unicodeString.empty()) {
    // The text is typed in full on the key-down; the key-up has nothing left
    // to release.
    if (event.isDown)
      for (char32_t codePoint : base::utf16ToUtf32(event.unicodeString)) impl_->typeCodePoint(codePoint);
  } else if (event.isDown) {
    auto chord = translateKey(event.keyCode, event.flags, impl_->options.commandKey);
    if (!chord) return;
    if (chord->kind == Chord::Kind::lockScreen) {
      if (impl_->runner) impl_->runner->launch(impl_->options.lockScreen);
      return;
    }
    // A repeated key-down first releases the earlier press. Otherwise the new record would replace
    // the old one, and modifiers held only by the earlier press would stay down.
    if (auto old = impl_->pressedKeys.find(event.keyCode); old != impl_->pressedKeys.end()) {
      impl_->release(old->second);
      impl_->pressedKeys.erase(old);
    }
    if (auto pressed = impl_->press(chord->keysym, chord->xModifiers)) impl_->pressedKeys[event.keyCode] = *pressed;
  } else if (auto it = impl_->pressedKeys.find(event.keyCode); it != impl_->pressedKeys.end()) {
    impl_->release(it->second);
    impl_->pressedKeys.erase(it);
  }
  xcb_flush(impl_->c);
  scheduleSpareRestore();
}

void X11EventPoster::postMediaKey(const MediaKeyEvent& event) {
  if (!impl_->usable()) return;
  auto keysym = keysymForMediaKey(event.keyType);
  if (!keysym) return;
  impl_->refreshKeyboard();
  auto& held = impl_->pressedMediaKeys;
  // Serves both directions: a key-up releases what is held, and a repeated key-down releases the
  // earlier press before pressing again.
  if (auto it = held.find(event.keyType); it != held.end()) {
    impl_->release(it->second);
    held.erase(it);
  }
  if (event.isDown) {
    if (auto pressed = impl_->press(*keysym, 0)) held[event.keyType] = *pressed;
  }
  xcb_flush(impl_->c);
  scheduleSpareRestore();
}

void X11EventPoster::restoreSpareKeys() {
  impl_->restoreWork.cancel();
  if (!impl_->usable()) return;
  // A borrowed key still held down keeps its character until released.
  if (!impl_->pressedKeys.empty() || !impl_->pressedMediaKeys.empty()) {
    // Tries again after another delay, until no recorded key is held.
    scheduleSpareRestore();
    return;
  }
  if (impl_->restoreSpares()) xcb_flush(impl_->c);
}

void X11EventPoster::scheduleSpareRestore() {
  if (!impl_->sparesInUse() || !impl_->queue) return;
  // Each key replaces the pending restore, so the delay counts from the latest key and fast typing
  // keeps its borrowed codes. Without a queue they stay borrowed until restoreSpareKeys() is
  // called or the poster is destroyed.
  impl_->restoreWork.cancel();
  // The weak pointer keeps a waiting task from extending the poster's life; if the poster is gone,
  // the task does nothing.
  std::weak_ptr<X11EventPoster> weak = weak_from_this();
  impl_->restoreWork = impl_->queue->asyncAfter(impl_->options.spareKeyRestoreDelay, [weak] {
    if (auto self = weak.lock()) self->restoreSpareKeys();
  });
}

}  // namespace corvane::platform::x11
