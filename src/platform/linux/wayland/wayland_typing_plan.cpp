#include "platform/linux/wayland/wayland_typing_plan.hpp"

#include <array>

namespace corvane::platform::wayland {

namespace {

constexpr std::array<std::uint32_t, 16> kHexKeysyms = {XKB_KEY_0, XKB_KEY_1, XKB_KEY_2, XKB_KEY_3, XKB_KEY_4, XKB_KEY_5,
                                                       XKB_KEY_6, XKB_KEY_7, XKB_KEY_8, XKB_KEY_9, XKB_KEY_a, XKB_KEY_b,
                                                       XKB_KEY_c, XKB_KEY_d, XKB_KEY_e, XKB_KEY_f};

void tap(std::vector<KeyStroke>& out, std::uint32_t keysym) {
  out.push_back({keysym, true});
  out.push_back({keysym, false});
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// Ctrl+Shift+U, the hex digits, space; nothing when a key of it is missing.
void unicodeEntry(std::vector<KeyStroke>& out, char32_t codePoint, const KeysymInLayout& inLayout) {
  std::vector<std::uint32_t> digits;
  for (std::uint32_t v = codePoint; v != 0; v >>= 4) digits.insert(digits.begin(), kHexKeysyms[v & 0xf]);
  for (std::uint32_t keysym : {std::uint32_t{XKB_KEY_Control_L}, std::uint32_t{XKB_KEY_Shift_L},
                               std::uint32_t{XKB_KEY_u}, std::uint32_t{XKB_KEY_space}}) {
    if (!inLayout(keysym)) return;
  }
  for (std::uint32_t keysym : digits) {
    if (!inLayout(keysym)) return;
  }
  // The U key goes down with Control and Shift held; the hex digits follow
  // with both released, as a person types them.
  out.push_back({XKB_KEY_Control_L, true});
  out.push_back({XKB_KEY_Shift_L, true});
  tap(out, XKB_KEY_u);
  out.push_back({XKB_KEY_Shift_L, false});
  out.push_back({XKB_KEY_Control_L, false});
  for (std::uint32_t keysym : digits) tap(out, keysym);
  tap(out, XKB_KEY_space);
}

}  // namespace

std::vector<KeyStroke> planTyping(std::u32string_view text, const KeysymInLayout& inLayout) {
  std::vector<KeyStroke> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\r' || c == U'\n') {
      // "\r\n" is one line break.
      if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      tap(out, XKB_KEY_Return);
      continue;
    }
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    if (keysym == XKB_KEY_NoSymbol) continue;
    if (inLayout(keysym)) {
      tap(out, keysym);
    } else if (!isControl(c) && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff)) {
      unicodeEntry(out, c, inLayout);
    }
  }
  return out;
}

KeysymIndex::KeysymIndex(xkb_keymap* keymap, xkb_layout_index_t group) {
  if (!keymap) return;
  // The compositor takes the first key in code order, and its first level,
  // that carries the keysym.
  const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key < max; ++key) {
    // A key with fewer groups wraps the group into its range, as on typing.
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, key, group, level, &syms);
      for (int s = 0; s < count; ++s) firstLevel_.try_emplace(syms[s], level);
    }
  }
}

bool KeysymIndex::types(std::uint32_t keysym) const {
  auto it = firstLevel_.find(keysym);
  if (it == firstLevel_.end()) return false;
  switch (it->second) {
    case 0:
      return true;
    case 1:
      return firstLevel_.contains(XKB_KEY_Shift_L);
    case 2:
      return firstLevel_.contains(XKB_KEY_ISO_Level3_Shift);
    default:
      // The compositor presses only the key, which types another level.
      return false;
  }
}

}  // namespace corvane::platform::wayland
