// Keyboard side of the injector: key flags, typed text, media keys, system
// actions, volume, input sources, links and display wake.

#include <gtest/gtest.h>

#include "input/input_injector.hpp"
#include "platform/fake/fake_environment.hpp"

namespace corvane::input {
namespace {

using platform::KeyEvent;
using protocol::MediaKey;
using protocol::Modifier;
using protocol::SystemAction;
namespace flags = platform::eventFlags;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { injector = InputInjector::create(env.environment); }

  std::vector<KeyEvent> keys() const { return env.eventPoster->keyEvents(); }

  platform::fake::FakeEnvironment env;
  std::shared_ptr<InputInjector> injector;
};

TEST_F(KeyboardTest, KeyPressCarriesModifierAndKeyClassFlags) {
  struct Case {
    std::uint16_t keyCode;
    std::vector<Modifier> modifiers;
    std::uint64_t flags;
  };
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
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0], (KeyEvent{c.keyCode, true, c.flags, {}})) << c.keyCode;
    EXPECT_EQ(k[1], (KeyEvent{c.keyCode, false, c.flags, {}})) << c.keyCode;
  }
}

TEST_F(KeyboardTest, TypedTextPressesReturnAndTabAndSendsEverythingElseAsUnicode) {
  injector->typeText("a\tb\n");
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
  EXPECT_EQ(downs, (std::vector<std::uint16_t>{0, 36, 0, 36, 0}));
}

TEST_F(KeyboardTest, LongCharactersAreSplitIntoTwentyUnitChunksWithoutBreakingSurrogatePairs) {
  // One character of 1 + 30 combining marks = 31 units.
  std::string text = "a";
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
  for (int i = 0; i < 2100; ++i) accents += "e\xCC\x81";
  injector->typeText(accents);
  auto k = keys();
  EXPECT_EQ(k.size(), 4000u);
  EXPECT_EQ(k.back().unicodeString, u"e\u0301");
}

TEST_F(KeyboardTest, MalformedUtf8IsTypedAsReplacementCharacters) {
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
    EXPECT_EQ(m[0].data1(), (static_cast<std::uint32_t>(c.type) << 16) | 0xA00u);
    EXPECT_EQ(m[1].data1(), (static_cast<std::uint32_t>(c.type) << 16) | 0xB00u);
    EXPECT_EQ(m[0].modifierFlags(), 0xA00u);
  }
}

TEST_F(KeyboardTest, SystemActionsPressTheirShortcutsOrRunTheirTools) {
  struct Case {
    SystemAction action;
    std::uint16_t keyCode;
    std::uint64_t flags;
  };
  const Case keyActions[] = {
      {SystemAction::lockScreen, 12, flags::kControl | flags::kCommand},
      {SystemAction::appExpose, 125, flags::kControl | 0xA00000},
      {SystemAction::spaceLeft, 123, flags::kControl | 0xA00000},
      {SystemAction::spaceRight, 124, flags::kControl | 0xA00000},
      {SystemAction::showDesktop, 103, 0x800000},
      {SystemAction::spotlight, 49, flags::kCommand},
      {SystemAction::appSwitcher, 48, flags::kCommand},
      {SystemAction::screenshot, 20, flags::kCommand | flags::kShift},
  };
  for (const auto& c : keyActions) {
    env.eventPoster->clear();
    injector->performSystemAction(c.action);
    EXPECT_EQ(keys(), (std::vector<KeyEvent>{{c.keyCode, true, c.flags, {}}, {c.keyCode, false, c.flags, {}}}))
        << static_cast<int>(c.action);
  }

  env.eventPoster->clear();
  injector->performSystemAction(SystemAction::displaySleep);
  injector->performSystemAction(SystemAction::sleep);
  injector->performSystemAction(SystemAction::missionControl);
  EXPECT_TRUE(env.eventPoster->posted.empty());
  EXPECT_EQ(env.processRunner->launched,
            (std::vector<platform::ToolCommand>{{"/usr/bin/pmset", {"displaysleepnow"}}, {"/usr/bin/pmset", {"sleepnow"}}}));
  EXPECT_TRUE(env.processRunner->waited.empty());  // never waited for
  EXPECT_EQ(env.workspace->openedApplications,
            std::vector<std::string>{"/System/Applications/Mission Control.app"});
}

TEST_F(KeyboardTest, PlatformToolsAndTheMissionControlShortcutComeFromTheEnvironment) {
  env.environment.systemTools.displaySleep = {"/usr/bin/xset", {"dpms", "force", "off"}};
  env.environment.systemTools.missionControlApplication.clear();
  env.processRunner->canLaunch = false;  // a failed launch is swallowed
  auto linuxLike = InputInjector::create(env.environment);
  linuxLike->performSystemAction(SystemAction::displaySleep);
  linuxLike->performSystemAction(SystemAction::missionControl);
  EXPECT_EQ(env.processRunner->launched.back(), (platform::ToolCommand{"/usr/bin/xset", {"dpms", "force", "off"}}));
  EXPECT_EQ(keys().front(), (KeyEvent{126, true, flags::kControl | 0xA00000, {}}));
}

TEST_F(KeyboardTest, WakeDisplayHoldsEachAssertionForFiveSeconds) {
  injector->performSystemAction(SystemAction::wakeDisplay);
  env.runtime.advance(2);
  injector->wakeDisplay();
  EXPECT_EQ(env.power->declared, (std::vector<std::string>{"Pallimo wake", "Pallimo wake"}));
  env.runtime.advance(2.999);
  EXPECT_TRUE(env.power->released.empty());
  env.runtime.advance(0.002);
  EXPECT_EQ(env.power->released, std::vector<std::uint32_t>{1});
  injector.reset();  // released even without the injector
  env.runtime.advance(2);
  EXPECT_EQ(env.power->released, (std::vector<std::uint32_t>{1, 2}));

  env.power->fails = true;
  InputInjector::create(env.environment)->wakeDisplay();
  EXPECT_FALSE(env.runtime.nextPendingDelay());
}

TEST_F(KeyboardTest, OutputVolumeIsClampedAndFallsBackWithoutADevice) {
  env.audioOutput->device = platform::OutputDeviceState{0.7, true};
  EXPECT_EQ(injector->outputVolume(), (OutputVolume{0.7, true}));
  env.audioOutput->device = platform::OutputDeviceState{1.4, std::nullopt};  // over-amplified, no mute switch
  EXPECT_EQ(injector->outputVolume(), (OutputVolume{1.0, false}));
  env.audioOutput->device = platform::OutputDeviceState{-0.1, false};
  EXPECT_EQ(injector->outputVolume().volume, 0.0);
  env.audioOutput->device = platform::OutputDeviceState{std::nullopt, false};  // no volume control
  EXPECT_EQ(injector->outputVolume().volume, 0.5);
  env.audioOutput->device.reset();  // no sound server
  EXPECT_EQ(injector->outputVolume(), (OutputVolume{0.5, false}));
}

TEST_F(KeyboardTest, SettingTheVolumeClampsAndUnmutesOnlyAboveZero) {
  env.audioOutput->device = platform::OutputDeviceState{0.2, true};
  injector->setOutputVolume(1.7);
  EXPECT_EQ(env.audioOutput->volumeSets, std::vector<double>{1.0});
  EXPECT_EQ(env.audioOutput->muteSets, std::vector<bool>{false});
  EXPECT_EQ(injector->outputVolume(), (OutputVolume{1.0, false}));

  env.audioOutput->device->muted = true;
  injector->setOutputVolume(-0.2);
  EXPECT_EQ(env.audioOutput->volumeSets.back(), 0.0);
  EXPECT_EQ(env.audioOutput->muteSets.size(), 1u);  // mute left as it was
  injector->setOutputVolume(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(env.audioOutput->volumeSets.back(), 0.0);

  env.audioOutput->device = platform::OutputDeviceState{0.2, std::nullopt};  // no mute switch
  injector->setOutputVolume(0.5);
  EXPECT_EQ(env.audioOutput->muteSets.size(), 1u);

  env.audioOutput->device.reset();
  injector->setOutputVolume(0.9);
  EXPECT_EQ(env.audioOutput->volumeSets.size(), 4u);
}

TEST_F(KeyboardTest, KeyboardLanguagesAreDistinctPrimaryCodesInOrder) {
  env.inputSources->sources = {
      {"us", {"en-US"}}, {"gb", {"en_GB", "cy"}}, {"cn", {"zh-Hans"}}, {"none", {}}, {"odd", {"--"}},
      {"de", {"DE"}},    {"lead", {"_fr"}},
  };
  env.inputSources->current = platform::KeyboardInputSource{"cn", {"zh-Hans"}};
  EXPECT_EQ(injector->keyboardLanguages(),
            (KeyboardLanguages{{"en", "zh", "de", "fr"}, std::string("zh")}));

  env.inputSources->current = platform::KeyboardInputSource{"x", {}};
  EXPECT_EQ(injector->keyboardLanguages().active, std::nullopt);

  env.inputSources->sources.clear();
  env.inputSources->current = platform::KeyboardInputSource{"ru", {"ru-RU"}};
  EXPECT_EQ(injector->keyboardLanguages(), (KeyboardLanguages{{"ru"}, std::string("ru")}));
  env.inputSources->current.reset();
  EXPECT_EQ(injector->keyboardLanguages(), KeyboardLanguages{});
}

TEST_F(KeyboardTest, SelectingALanguagePicksTheFirstMatchingSource) {
  env.inputSources->sources = {{"de", {"de"}}, {"us", {"en-US"}}, {"gb", {"en-GB"}}};
  injector->selectInputSource("EN_us");
  injector->selectInputSource("fr");
  injector->selectInputSource("-");
  injector->selectInputSource("");
  EXPECT_EQ(env.inputSources->selections, std::vector<std::string>{"us"});
}

TEST_F(KeyboardTest, InputSourceChangesReachTheCallbackOnTheMainQueueUntilStopped) {
  int changes = 0;
  injector->onInputSourcesChanged = [&] { ++changes; };
  injector->start();
  env.inputSources->simulateChange();
  EXPECT_EQ(changes, 0);
  env.runtime.runUntilIdle();
  EXPECT_EQ(changes, 1);

  injector->stop();
  EXPECT_FALSE(env.inputSources->observed());
  env.inputSources->simulateChange();
  env.runtime.runUntilIdle();
  EXPECT_EQ(changes, 1);
}

TEST_F(KeyboardTest, OpeningLinksGoesThroughThePolicyAndReportsTheDesktopsAnswer) {
  EXPECT_TRUE(injector->openURL("  example.com/path\n"));
  EXPECT_FALSE(injector->openURL("ftp://example.com"));
  EXPECT_FALSE(injector->openURL("   "));
  EXPECT_EQ(env.workspace->openedURLs, std::vector<std::string>{"https://example.com/path"});

  env.workspace->accepts = false;
  EXPECT_FALSE(injector->openURL("mailto:someone@example.com"));
  EXPECT_EQ(env.workspace->openedURLs.back(), "mailto:someone@example.com");
}

TEST_F(KeyboardTest, MissingServicesMakeOperationsNoOps) {
  platform::Environment bare;
  bare.runtime = &env.runtime;
  auto lonely = InputInjector::create(bare);
  lonely->moveBy(1, 1);
  lonely->click(protocol::MouseButton::left, 2);
  lonely->typeText("hello");
  lonely->performSystemAction(SystemAction::sleep);
  lonely->wakeDisplay();
  env.runtime.advance(1);
  EXPECT_EQ(lonely->outputVolume(), (OutputVolume{0.5, false}));
  EXPECT_EQ(lonely->keyboardLanguages(), KeyboardLanguages{});
  EXPECT_FALSE(lonely->openURL("example.com"));
  EXPECT_EQ(lonely->normalizedCursorPosition(), (NormalizedPoint{0.5, 0.5}));
}

}  // namespace
}  // namespace corvane::input
