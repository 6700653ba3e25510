// How text is planned as key strokes for the GNOME Wayland session: which
// characters go as keysyms and which through the Unicode entry, against a
// fake layout; and which keysyms a real layout group types, against keymaps
// compiled from the system's layout data; and which layout of a keymap with
// several is the current input source's.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/linux/wayland/compositor_keymap.hpp"
#include "platform/linux/wayland/wayland_typing_plan.hpp"

namespace corvane::platform::wayland {
namespace {

// "name" for a tap, "+name" and "-name" for a key going down or up alone.
std::string describe(const std::vector<KeyStroke>& strokes) {
  std::string out;
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    char name[64];
    xkb_keysym_get_name(strokes[i].keysym, name, sizeof name);
    if (!out.empty()) out += ' ';
    if (strokes[i].pressed && i + 1 < strokes.size() && strokes[i + 1] == KeyStroke{strokes[i].keysym, false}) {
      out += name;
      ++i;
    } else {
      out += (strokes[i].pressed ? "+" : "-") + std::string(name);
    }
  }
  return out;
}

// A US-like layout: printable ASCII and the keys around it.
bool usLike(std::uint32_t keysym) {
  return (keysym >= 0x20 && keysym < 0x7f) || keysym == XKB_KEY_Return || keysym == XKB_KEY_Tab ||
         keysym == XKB_KEY_BackSpace || keysym == XKB_KEY_Control_L || keysym == XKB_KEY_Shift_L ||
         keysym == XKB_KEY_EuroSign;
}

// A layout without Latin letters (digits and space remain).
bool cyrillicLike(std::uint32_t keysym) {
  return (keysym >= XKB_KEY_0 && keysym <= XKB_KEY_9) || keysym == XKB_KEY_space || keysym == XKB_KEY_Control_L ||
         keysym == XKB_KEY_Shift_L || keysym == XKB_KEY_Cyrillic_a || keysym == XKB_KEY_Return;
}

struct PlanCase {
  const char* name;
  std::u32string text;
  bool (*layout)(std::uint32_t);
  std::string strokes;
};

class TypingPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TypingPlanTest, PlansTheStrokes) {
  const auto& c = GetParam();
  EXPECT_EQ(describe(planTyping(c.text, c.layout)), c.strokes);
}

const char* kEntry = "+Control_L +Shift_L u -Shift_L -Control_L";

INSTANTIATE_TEST_SUITE_P(
    WaylandTexts, TypingPlanTest,
    ::testing::Values(
        PlanCase{"LayoutCharactersAsKeysyms", U"Hi €!", usLike, "H i space EuroSign exclam"},
        PlanCase{"MissingCharacterThroughTheUnicodeEntry", U"h\u00e9!", usLike,
                 std::string("h ") + kEntry + " e 9 space exclam"},
        PlanCase{"EachMissingCharacterItsOwnEntry", U"\u00e9\u4e2d", usLike,
                 std::string(kEntry) + " e 9 space " + kEntry + " 4 e 2 d space"},
        PlanCase{"CharacterBeyondTheBasicPlane", U"\U0001F600", usLike, std::string(kEntry) + " 1 f 6 0 0 space"},
        PlanCase{"LineBreaksTypeReturn", U"a\r\nb\nc\rd", usLike, "a Return b Return c Return d"},
        PlanCase{"TabAndBackspaceAreKeys", U"\t\b", usLike, "Tab BackSpace"},
        PlanCase{"ControlCharactersWithoutKeysAreLeftOut", U"a\x01\x1b\x85z", usLike, "a z"},
        PlanCase{"NoEntryWithoutItsKeys", U"\u0430b\u00e9", cyrillicLike, "Cyrillic_a"},
        PlanCase{"NothingToType", U"", usLike, ""}),
    [](const ::testing::TestParamInfo<PlanCase>& param) { return std::string(param.param.name); });

// Keymaps from layout names, as the compositor builds its own.
struct LayoutCase {
  const char* name;
  const char* layout;
  const char* options;
  std::vector<std::uint32_t> typed;
  std::vector<std::uint32_t> notTyped;
};

class KeysymIndexTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(KeysymIndexTest, TypesWhatTheLayoutsKeysReachWithShiftOrAltGr) {
  const auto& c = GetParam();
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(context, nullptr);
  const xkb_rule_names names{"evdev", "pc105", c.layout, "", c.options};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    xkb_context_unref(context);
    GTEST_SKIP() << "no layout data for " << c.layout << " (install xkb-data)";
  }
  const KeysymIndex index(keymap, 0);
  for (std::uint32_t keysym : c.typed) EXPECT_TRUE(index.types(keysym)) << std::hex << keysym;
  for (std::uint32_t keysym : c.notTyped) EXPECT_FALSE(index.types(keysym)) << std::hex << keysym;
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(
    WaylandLayouts, KeysymIndexTest,
    ::testing::Values(LayoutCase{"Us", "us", "", {XKB_KEY_a, XKB_KEY_A, XKB_KEY_exclam, XKB_KEY_Control_L, XKB_KEY_u},
                                 {XKB_KEY_eacute, XKB_KEY_Cyrillic_a}},
                      LayoutCase{"French", "fr", "", {XKB_KEY_eacute, XKB_KEY_a, XKB_KEY_1, XKB_KEY_EuroSign}, {}},
                      LayoutCase{"GermanAltGr", "de", "", {XKB_KEY_EuroSign, XKB_KEY_at, XKB_KEY_udiaeresis},
                                 {XKB_KEY_eacute, XKB_KEY_exclamdown}},
                      LayoutCase{"Russian", "ru", "", {XKB_KEY_Cyrillic_a, XKB_KEY_1}, {XKB_KEY_a, XKB_KEY_u}}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

// GNOME Shell puts the user's input sources into one keymap as its layouts.
TEST(WaylandInputSourceGroupTest, TheSourceIsFoundByItsLayoutsName) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(context, nullptr);
  const xkb_rule_names names{"evdev", "pc105", "us,de,ru", ",nodeadkeys,", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    xkb_context_unref(context);
    GTEST_SKIP() << "no layout data (install xkb-data)";
  }
  EXPECT_EQ(groupOfInputSource(context, keymap, "us"), 0u);
  EXPECT_EQ(groupOfInputSource(context, keymap, "de+nodeadkeys"), 1u);
  EXPECT_EQ(groupOfInputSource(context, keymap, "ru"), 2u);
  // Another variant of a layout in the keymap is another layout.
  EXPECT_EQ(groupOfInputSource(context, keymap, "de"), std::nullopt);
  EXPECT_EQ(groupOfInputSource(context, keymap, "fr"), std::nullopt);
  EXPECT_EQ(groupOfInputSource(context, keymap, "no-such-layout"), std::nullopt);
  EXPECT_EQ(groupOfInputSource(context, keymap, ""), std::nullopt);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

}  // namespace
}  // namespace corvane::platform::wayland
