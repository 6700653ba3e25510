/*
 * Translates macOS virtual key codes, modifier flags and media key types into X keysyms and X
 * modifier bits, using constant tables searched from the top. translateKey is the full path for a
 * key press: it tries desktopChord first, then falls back to keysymForMacKey combined with
 * xModifiersForFlags. modifierKeysyms turns the resulting bits into keys that can be pressed.
 * Nothing here changes after start-up, and an unknown code yields nullopt rather than a substitute
 * key.
 */
#include "platform/linux/x11/x11_key_table.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <utility>

#include "platform/event_poster.hpp"

namespace corvane::platform::x11 {
namespace {

// Left/right modifier keys differ only in the keysym; Command is resolved
// separately (Control or Super).
constexpr std::uint16_t kRightCommand = 0x36;
// A key code, not to be confused with the modifier flag f::kCommand used in the chord rules. Both
// Command codes are absent from kMacKeys because their keysym depends on the CommandKey setting.
constexpr std::uint16_t kCommand = 0x37;

// Letters map to their lower-case keysyms, since Shift travels separately as a modifier. Codes
// need not be contiguous: one that is not listed, such as 0x3F, has no translation.
constexpr std::pair<std::uint16_t, KeySym> kMacKeys[] = {
    {0x00, XKB_KEY_a}, {0x01, XKB_KEY_s}, {0x02, XKB_KEY_d}, {0x03, XKB_KEY_f}, {0x04, XKB_KEY_h},
    {0x05, XKB_KEY_g}, {0x06, XKB_KEY_z}, {0x07, XKB_KEY_x}, {0x08, XKB_KEY_c}, {0x09, XKB_KEY_v},
    {0x0A, XKB_KEY_section}, {0x0B, XKB_KEY_b}, {0x0C, XKB_KEY_q}, {0x0D, XKB_KEY_w}, {0x0E, XKB_KEY_e},
    {0x0F, XKB_KEY_r}, {0x10, XKB_KEY_y}, {0x11, XKB_KEY_t}, {0x12, XKB_KEY_1}, {0x13, XKB_KEY_2},
    {0x14, XKB_KEY_3}, {0x15, XKB_KEY_4}, {0x16, XKB_KEY_6}, {0x17, XKB_KEY_5}, {0x18, XKB_KEY_equal},
    {0x19, XKB_KEY_9}, {0x1A, XKB_KEY_7}, {0x1B, XKB_KEY_minus}, {0x1C, XKB_KEY_8}, {0x1D, XKB_KEY_0},
    {0x1E, XKB_KEY_bracketright}, {0x1F, XKB_KEY_o}, {0x20, XKB_KEY_u}, {0x21, XKB_KEY_bracketleft},
    {0x22, XKB_KEY_i}, {0x23, XKB_KEY_p}, {0x24, XKB_KEY_Return}, {0x25, XKB_KEY_l}, {0x26, XKB_KEY_j},
    {0x27, XKB_KEY_apostrophe}, {0x28, XKB_KEY_k}, {0x29, XKB_KEY_semicolon}, {0x2A, XKB_KEY_backslash},
    {0x2B, XKB_KEY_comma}, {0x2C, XKB_KEY_slash}, {0x2D, XKB_KEY_n}, {0x2E, XKB_KEY_m}, {0x2F, XKB_KEY_period},
    {0x30, XKB_KEY_Tab}, {0x31, XKB_KEY_space}, {0x32, XKB_KEY_grave}, {0x33, XKB_KEY_BackSpace},
    {0x34, XKB_KEY_KP_Enter}, {0x35, XKB_KEY_Escape},
    {0x38, XKB_KEY_Shift_L}, {0x39, XKB_KEY_Caps_Lock}, {0x3A, XKB_KEY_Alt_L}, {0x3B, XKB_KEY_Control_L},
    {0x3C, XKB_KEY_Shift_R}, {0x3D, XKB_KEY_Alt_R}, {0x3E, XKB_KEY_Control_R},
    {0x40, XKB_KEY_F17}, {0x41, XKB_KEY_KP_Decimal}, {0x43, XKB_KEY_KP_Multiply}, {0x45, XKB_KEY_KP_Add},
    {0x47, XKB_KEY_Num_Lock},  // Clear sits where a PC keypad has Num Lock
    {0x48, XKB_KEY_XF86AudioRaiseVolume}, {0x49, XKB_KEY_XF86AudioLowerVolume}, {0x4A, XKB_KEY_XF86AudioMute},
    {0x4B, XKB_KEY_KP_Divide}, {0x4C, XKB_KEY_KP_Enter}, {0x4E, XKB_KEY_KP_Subtract}, {0x4F, XKB_KEY_F18},
    {0x50, XKB_KEY_F19}, {0x51, XKB_KEY_KP_Equal}, {0x52, XKB_KEY_KP_0}, {0x53, XKB_KEY_KP_1},
    {0x54, XKB_KEY_KP_2}, {0x55, XKB_KEY_KP_3}, {0x56, XKB_KEY_KP_4}, {0x57, XKB_KEY_KP_5}, {0x58, XKB_KEY_KP_6},
    {0x59, XKB_KEY_KP_7}, {0x5A, XKB_KEY_F20}, {0x5B, XKB_KEY_KP_8}, {0x5C, XKB_KEY_KP_9}, {0x5D, XKB_KEY_yen},
    {0x5E, XKB_KEY_underscore}, {0x5F, XKB_KEY_KP_Separator}, {0x60, XKB_KEY_F5}, {0x61, XKB_KEY_F6},
    {0x62, XKB_KEY_F7}, {0x63, XKB_KEY_F3}, {0x64, XKB_KEY_F8}, {0x65, XKB_KEY_F9}, {0x66, XKB_KEY_Muhenkan},
    {0x67, XKB_KEY_F11}, {0x68, XKB_KEY_Henkan}, {0x69, XKB_KEY_F13}, {0x6A, XKB_KEY_F16}, {0x6B, XKB_KEY_F14},
    {0x6D, XKB_KEY_F10}, {0x6E, XKB_KEY_Menu}, {0x6F, XKB_KEY_F12}, {0x71, XKB_KEY_F15},
    {0x72, XKB_KEY_Insert},  // Help sits where a PC keyboard has Insert
    {0x73, XKB_KEY_Home}, {0x74, XKB_KEY_Prior}, {0x75, XKB_KEY_Delete}, {0x76, XKB_KEY_F4}, {0x77, XKB_KEY_End},
    {0x78, XKB_KEY_F2}, {0x79, XKB_KEY_Next}, {0x7A, XKB_KEY_F1}, {0x7B, XKB_KEY_Left}, {0x7C, XKB_KEY_Right},
    {0x7D, XKB_KEY_Down}, {0x7E, XKB_KEY_Up},
};

namespace f = platform::eventFlags;

// One chord replacement. The first matching rule wins, so a second rule with the same key code and
// modifiers would never be reached.
struct ChordRule {
  std::uint16_t keyCode;
  std::uint64_t modifiers;  // exactly these modifier flags
  // Its xModifiers are xmod bits, a different set from the helper flags in modifiers above; the
  // two must not be mixed.
  Chord chord;
};

// macOS chord -> the convention most Linux desktops (GNOME, KDE, Xfce,
// Cinnamon) share.
const ChordRule kChords[] = {
    // Application switcher.
    {0x30, f::kCommand, {Chord::Kind::keys, XKB_KEY_Tab, xmod::kAlt}},
    // Search / launcher.
    {0x31, f::kCommand, {Chord::Kind::keys, XKB_KEY_Super_L, 0}},
    // Lock screen: a desktop-independent tool rather than a key.
    {0x0C, f::kControl | f::kCommand, {Chord::Kind::lockScreen, 0, 0}},
    // Whole-screen screenshot.
    {0x14, f::kCommand | f::kShift, {Chord::Kind::keys, XKB_KEY_Print, 0}},
    // Previous / next workspace.
    {0x7B, f::kControl, {Chord::Kind::keys, XKB_KEY_Left, xmod::kControl | xmod::kAlt}},
    {0x7C, f::kControl, {Chord::Kind::keys, XKB_KEY_Right, xmod::kControl | xmod::kAlt}},
    // Overview of all windows (Mission Control).
    {0x7E, f::kControl, {Chord::Kind::keys, XKB_KEY_Super_L, 0}},
    // Show desktop.
    {0x67, 0, {Chord::Kind::keys, XKB_KEY_d, xmod::kSuper}},
};

}  // namespace

// The two Command keys are resolved before the table is searched, as the table alone would report
// them as unknown.
std::optional<KeySym> keysymForMacKey(std::uint16_t keyCode, CommandKey commandKey) {
  if (keyCode == kCommand) return commandKey == CommandKey::super ? XKB_KEY_Super_L : XKB_KEY_Control_L;
  if (keyCode == kRightCommand) return commandKey == CommandKey::super ? XKB_KEY_Super_R : XKB_KEY_Control_R;
  for (const auto& [code, keysym] : kMacKeys)
    if (code == keyCode) return keysym;
  return std::nullopt;
}

// The three sound keys give the same keysyms as key codes 0x48 to 0x4A in kMacKeys, so both routes
// must be changed together.
std::optional<KeySym> keysymForMediaKey(std::int32_t keyType) {
  namespace t = platform::mediaKeyType;
  switch (keyType) {
    case t::kSoundUp: return XKB_KEY_XF86AudioRaiseVolume;
    case t::kSoundDown: return XKB_KEY_XF86AudioLowerVolume;
    case t::kMute: return XKB_KEY_XF86AudioMute;
    case t::kPlay: return XKB_KEY_XF86AudioPlay;
    case t::kNext: return XKB_KEY_XF86AudioNext;
    case t::kPrevious: return XKB_KEY_XF86AudioPrev;
    case t::kBrightnessUp: return XKB_KEY_XF86MonBrightnessUp;
    case t::kBrightnessDown: return XKB_KEY_XF86MonBrightnessDown;
    default: return std::nullopt;
  }
}

// Flags outside these four are ignored. With CommandKey::control, Control and Command held
// together merge into the single kControl bit; with CommandKey::super they stay two separate bits.
std::uint32_t xModifiersForFlags(std::uint64_t flags, CommandKey commandKey) {
  std::uint32_t mods = 0;
  if (flags & f::kShift) mods |= xmod::kShift;
  if (flags & f::kControl) mods |= xmod::kControl;
  if (flags & f::kAlternate) mods |= xmod::kAlt;
  if (flags & f::kCommand) mods |= commandKey == CommandKey::super ? xmod::kSuper : xmod::kControl;
  return mods;
}

// The order is fixed by the code, not by the bits: kShift | kControl gives Control_L, then
// Shift_L. Zero gives an empty list.
std::vector<KeySym> modifierKeysyms(std::uint32_t xModifiers) {
  std::vector<KeySym> keysyms;
  if (xModifiers & xmod::kControl) keysyms.push_back(XKB_KEY_Control_L);
  if (xModifiers & xmod::kAlt) keysyms.push_back(XKB_KEY_Alt_L);
  if (xModifiers & xmod::kSuper) keysyms.push_back(XKB_KEY_Super_L);
  if (xModifiers & xmod::kShift) keysyms.push_back(XKB_KEY_Shift_L);
  return keysyms;
}

// Flag bits outside kModifierMask are dropped before the comparison, which is then exact. Code
// 0x30 with Command alone becomes Alt+Tab, but adding Shift matches no rule, and the key is
// translated one to one.
std::optional<Chord> desktopChord(std::uint16_t keyCode, std::uint64_t flags) {
  const std::uint64_t modifiers = flags & f::kModifierMask;
  for (const auto& rule : kChords)
    if (rule.keyCode == keyCode && rule.modifiers == modifiers) return rule.chord;
  return std::nullopt;
}

// A chord replaces the pressed modifiers as well as the key, and ignores commandKey: code 0x7E
// with Control becomes Super_L with no modifiers. Code 0x08 with Command matches no rule, so it
// becomes c with kControl or kSuper, depending on commandKey.
std::optional<Chord> translateKey(std::uint16_t keyCode, std::uint64_t flags, CommandKey commandKey) {
  if (auto chord = desktopChord(keyCode, flags)) return chord;
  auto keysym = keysymForMacKey(keyCode, commandKey);
  if (!keysym) return std::nullopt;
  return Chord{Chord::Kind::keys, *keysym, xModifiersForFlags(flags, commandKey)};
}

}  // namespace corvane::platform::x11
