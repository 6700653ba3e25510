// Keyboard languages as the phone sees them, switching by language code,
// and change reports.

#include "system/input_source_switcher.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_environment.hpp"

namespace corvane::system {
namespace {

// Runs an InputSourceSwitcher against a fake input source service and a runtime that the test
// steps by hand. The fixture keeps the fake reachable through env, so a test edits its sources or
// current source and the next switcher call answers from the new state. env must stay declared
// before switcher, whose initializer uses it.
class InputSourceSwitcherTest : public ::testing::Test {
 protected:
  platform::fake::FakeEnvironment env;
  std::shared_ptr<InputSourceSwitcher> switcher = InputSourceSwitcher::create(env.runtime, env.inputSources);
};

TEST_F(InputSourceSwitcherTest, KeyboardLanguagesAreDistinctPrimaryCodesInOrder) {
  // "gb" adds nothing: its first language repeats "en", and its second, "cy", is not listed. "--"
  // yields no code, while "_fr" still gives "fr".
  env.inputSources->sources = {
      {"us", {"en-US"}}, {"gb", {"en_GB", "cy"}}, {"cn", {"zh-Hans"}}, {"none", {}},
      {"odd", {"--"}},   {"de", {"DE"}},          {"lead", {"_fr"}},
  };
  env.inputSources->current = platform::KeyboardInputSource{"cn", {"zh-Hans"}};
  EXPECT_EQ(switcher->keyboardLanguages(), (KeyboardLanguages{{"en", "zh", "de", "fr"}, std::string("zh")}));

  env.inputSources->current = platform::KeyboardInputSource{"x", {}};
  EXPECT_EQ(switcher->keyboardLanguages().active, std::nullopt);

  // With no sources listed, the current source's language still appears in the list, so the active
  // code is found there.
  env.inputSources->sources.clear();
  env.inputSources->current = platform::KeyboardInputSource{"ru", {"ru-RU"}};
  EXPECT_EQ(switcher->keyboardLanguages(), (KeyboardLanguages{{"ru"}, std::string("ru")}));
  env.inputSources->current.reset();
  EXPECT_EQ(switcher->keyboardLanguages(), KeyboardLanguages{});
}

TEST_F(InputSourceSwitcherTest, SelectingALanguagePicksTheFirstMatchingSource) {
  env.inputSources->sources = {{"de", {"de"}}, {"us", {"en-US"}}, {"gb", {"en-GB"}}};
  // "EN_us" picks "us" ahead of "gb", which also offers English. The three calls after it match
  // nothing and must leave the selection alone.
  switcher->selectInputSource("EN_us");
  switcher->selectInputSource("fr");
  switcher->selectInputSource("-");
  switcher->selectInputSource("");
  EXPECT_EQ(env.inputSources->selections, std::vector<std::string>{"us"});
}

TEST_F(InputSourceSwitcherTest, InputSourceChangesReachTheCallbackOnTheMainQueueUntilStopped) {
  int changes = 0;
  switcher->onInputSourcesChanged = [&] { ++changes; };
  switcher->start();
  env.inputSources->simulateChange();
  // The change is queued, not delivered inside simulateChange(), so the count moves once the
  // runtime runs.
  EXPECT_EQ(changes, 0);
  env.runtime.runUntilIdle();
  EXPECT_EQ(changes, 1);

  switcher->stop();
  EXPECT_FALSE(env.inputSources->observed());
  env.inputSources->simulateChange();
  env.runtime.runUntilIdle();
  EXPECT_EQ(changes, 1);
}

TEST_F(InputSourceSwitcherTest, WithoutAnInputSourceServiceTheListIsEmpty) {
  auto none = InputSourceSwitcher::create(env.runtime, nullptr);
  none->start();
  none->selectInputSource("en");
  EXPECT_EQ(none->keyboardLanguages(), KeyboardLanguages{});
}

}  // namespace
}  // namespace corvane::system
