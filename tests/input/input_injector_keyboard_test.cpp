// Keyboard side of the injector: key flags, typed text and media keys.

#include <gtest/gtest.h>

#include "input/input_injector.hpp"
#include "platform/fake/fake_environment.hpp"

namespace corvane::input {
namespace {

using platform::KeyEvent;
using protocol::MediaKey;
using protocol::Modifier;
namespace flags = platform::eventFlags;

// Each test gets a fresh injector built on a fake environment, drives it, then reads back what the
// fake event poster recorded. Key events can be read as soon as the call returns, so the key tests
// never advance the runtime. The poster keeps accumulating, so tests with several cases clear it
// between them.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { injector = InputInjector::create(env.runtime, env.environment.input, {}); }

  // Returns a snapshot, so it must be called again after further input.
  std::vector<KeyEvent> keys() const { return env.eventPoster->keyEvents(); }

  platform::fake::FakeEnvironment env;
  // Declared after env, so it is destroyed before the environment it was built from.
  std::shared_ptr<InputInjector> injector;
};

TEST_F(KeyboardTest, KeyPressCarriesModifierAndKeyClassFlags) {
  struct Case {
    std::uint16_t keyCode;
    std::vector<Modifier> modifiers;
    std::uint64_t flags;
  };
  // Expected flags are the key's own bits OR-ed with one bit per distinct modifier. Key 0 has no
  // bits of its own, so Command given twice must still yield 0x100000, where adding would give
  // 0x200000.
  const Case cases[] = {
      {123, {}, 0xA00000},
      {123, {Modifier::shift, Modifier::command}, 0xA00000 | flags::kShift | flags::kCommand},
      {126, {Modifier::option}, 0xA00000 | flags::kAlternate},
      {0, {Modifier::command, Modifier::command}, 0x100000},
      {0, {}, 0},
      {115, {}, 0x800000},
      {117, {Modifier::control}, 0x800000 | flags::kControl},
      {103, {}, 0x800000},
      {122, {}, 0},  // F1 is not in the navigation set
  };
  for (const auto& c : cases) {
    env.eventPoster->clear();
    injector->pressKey(c.keyCode, c.modifiers);
    auto k = keys();
    // Two events even with two modifiers held: modifiers travel as flags, not as key presses of
    // their own. Stopping on a mismatch also keeps the indexing below in range.
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0], (KeyEvent{c.keyCode, true, c.flags, {}})) << c.keyCode;
    EXPECT_EQ(k[1], (KeyEvent{c.keyCode, false, c.flags, {}})) << c.keyCode;
  }
}

TEST_F(KeyboardTest, TypedTextPressesReturnAndTabAndSendsEverythingElseAsUnicode) {
  injector->typeText("a\tb\n");
  // Text goes out under key code 0 with the string attached, while Tab (48) and Return (36) use
  // their own key codes and an empty string.
  const std::vector<KeyEvent> expected = {
      {0, true, 0, u"a"},  {0, false, 0, u"a"},  {48, true, 0, {}}, {48, false, 0, {}},
      {0, true, 0, u"b"},  {0, false, 0, u"b"},  {36, true, 0, {}}, {36, false, 0, {}},
  };
  EXPECT_EQ(keys(), expected);
}

TEST_F(KeyboardTest, TypedTextKeepsUserPerceivedCharactersTogether) {
  const std::u16string family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 11 units
  const std::u16string flag = u"\U0001F1E9\U0001F1EA";                                         // DE
  struct Case {
    const char* utf8;
    std::vector<std::u16string> characters;  // one down/up pair each
  };
  // Text is not normalized: e plus U+0301 stays two units, while the precomposed U+00E9 stays one.
  const Case cases[] = {
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
       {family}},
      {"e\xCC\x81" "a\xCC\x8A\xCC\xA3", {u"e\u0301", u"a\u030A\u0323"}},  // combining marks
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {flag, u"!"}},
      {"h\xC3\xA9llo", {u"h", u"\u00E9", u"l", u"l", u"o"}},
  };
  for (const auto& c : cases) {
    env.eventPoster->clear();
    injector->typeText(c.utf8);
    auto k = keys();
    // The combining-mark case has five code points but two characters, so it must give four
    // events.
    ASSERT_EQ(k.size(), 2 * c.characters.size()) << c.utf8;
    for (std::size_t i = 0; i < c.characters.size(); ++i) {
      EXPECT_EQ(k[2 * i], (KeyEvent{0, true, 0, c.characters[i]}));
      EXPECT_EQ(k[2 * i + 1], (KeyEvent{0, false, 0, c.characters[i]}));
    }
  }
}

TEST_F(KeyboardTest, CarriageReturnWithLineFeedPressesReturnOnce) {
  injector->typeText("x\r\ny\rz");
  std::vector<std::uint16_t> downs;
  for (const auto& k : keys())
    if (k.isDown) downs.push_back(k.keyCode);
  // Code 0 stands for x, y and z. The CR LF pair gives one 36, and so does the lone CR.
  EXPECT_EQ(downs, (std::vector<std::uint16_t>{0, 36, 0, 36, 0}));
}

TEST_F(KeyboardTest, LongCharactersAreSplitIntoTwentyUnitChunksWithoutBreakingSurrogatePairs) {
  // One character of 1 + 30 combining marks = 31 units.
  std::string text = "a";
  // Each mark is two UTF-8 bytes but one UTF-16 unit, so the 31 units split into 20 and 11, each
  // sent as its own down/up pair.
  for (int i = 0; i < 30; ++i) text += "\xCC\x81";
  injector->typeText(text);
  auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].unicodeString.size(), 20u);
  EXPECT_EQ(k[2].unicodeString.size(), 11u);

  // A zero-width-joiner chain whose 20th unit is the first half of a
  // surrogate pair: the pair moves to the next chunk whole.
  env.eventPoster->clear();
  std::string chain = "\xF0\x9F\x98\x80\xE2\x80\x8D\xE2\x9D\xA4\xE2\x80\x8D\xE2\x9D\xA4";  // 6 units
  // Five more groups of 3 units make 21. The last emoji fills units 20 and 21, so a plain cut at
  // 20 would separate its halves; the chunks become 19 and 2.
  for (int i = 0; i < 5; ++i) chain += "\xE2\x80\x8D\xF0\x9F\x98\x80";  // ZWJ + U+1F600
  injector->typeText(chain);
  k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].unicodeString.size(), 19u);
  EXPECT_EQ(k[2].unicodeString.size(), 2u);
  EXPECT_EQ(k[2].unicodeString[0], 0xD83D);
}

TEST_F(KeyboardTest, OnlyTheFirstTwoThousandCharactersAreTyped) {
  injector->typeText(std::string(2500, 'q'));
  EXPECT_EQ(keys().size(), 4000u);

  // Counted in characters, not bytes or code units.
  env.eventPoster->clear();
  std::string accents;
  // Each accent is 3 bytes and 2 units, so a limit counted in units would stop after 1000
  // characters, or 2000 events.
  for (int i = 0; i < 2100; ++i) accents += "e\xCC\x81";
  injector->typeText(accents);
  auto k = keys();
  EXPECT_EQ(k.size(), 4000u);
  EXPECT_EQ(k.back().unicodeString, u"e\u0301");
}

TEST_F(KeyboardTest, MalformedUtf8IsTypedAsReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  injector->typeText("a\xFF" "b");
  auto k = keys();
  ASSERT_EQ(k.size(), 6u);
  EXPECT_EQ(k[2].unicodeString, u"\uFFFD");
}

TEST_F(KeyboardTest, MediaKeysPostPressAndReleaseWithTheirKeyType) {
  struct Case {
    MediaKey key;
    std::int32_t type;
  };
  for (Case c : {Case{MediaKey::playPause, 16}, Case{MediaKey::next, 17}, Case{MediaKey::previous, 18},
                 Case{MediaKey::volumeUp, 0}, Case{MediaKey::volumeDown, 1}, Case{MediaKey::mute, 7},
                 Case{MediaKey::brightnessUp, 2}, Case{MediaKey::brightnessDown, 3}}) {
    env.eventPoster->clear();
    injector->pressMediaKey(c.key);
    auto m = env.eventPoster->mediaKeyEvents();
    ASSERT_EQ(m.size(), 2u);
    // The key type sits above the low 16 bits: play/pause gives 0x100A00 for the press and
    // 0x100B00 for the release.
    EXPECT_EQ(m[0].data1(), (static_cast<std::uint32_t>(c.type) << 16) | 0xA00u);
    EXPECT_EQ(m[1].data1(), (static_cast<std::uint32_t>(c.type) << 16) | 0xB00u);
    EXPECT_EQ(m[0].modifierFlags(), 0xA00u);
  }
}

TEST_F(KeyboardTest, MissingServicesMakeOperationsNoOps) {
  auto lonely = InputInjector::create(env.runtime, platform::InputServices{}, {});
  lonely->moveBy(1, 1);
  lonely->click(protocol::MouseButton::left, 2);
  lonely->typeText("hello");
  lonely->pressKey(12, {});
  lonely->pressMediaKey(MediaKey::mute);
  // Runs anything the double click may have scheduled, so delayed steps are covered too.
  env.runtime.advance(1);
  // With no display to measure against, the position falls back to the middle and the display id
  // to 0.
  EXPECT_EQ(lonely->normalizedCursorPosition(), (NormalizedPoint{0.5, 0.5}));
  EXPECT_EQ(lonely->activeDisplayID(), 0u);
}

}  // namespace
}  // namespace corvane::input
