// Keyboard input sources as the server keeps them: read at start, switched by
// a phone with a read-back shortly after, and changes from anywhere told to
// every control session.

#include <gtest/gtest.h>

#include "host/host_test_support.hpp"

namespace corvane::host::testing {
namespace {

using platform::KeyboardInputSource;
using protocol::ChannelRole;
using transport::testing::FakePeerChannel;
namespace server = protocol::server;
namespace client = protocol::client;

// Two control sessions and one video session on a started server, so that each test can see who is
// told of a change and who is not.
class InputSourcesTest : public ::testing::Test, public HostFixture {
 protected:
  void SetUp() override {
    fake.inputSources->sources = {{"0", {"en-US"}}, {"1", {"de-DE"}}, {"2", {"en_GB"}}};
    fake.inputSources->current = fake.inputSources->sources[0];
    // The sources are set up first because start() reads them.
    server->start();
    control = connectAs(ChannelRole::control, "iPhone");
    other = connectAs(ChannelRole::control, "iPad");
    video = connectAs(ChannelRole::video, "iPad");
    control->clearSent();
    other->clearSent();
  }

  std::shared_ptr<FakePeerChannel> control;
  std::shared_ptr<FakePeerChannel> other;
  std::shared_ptr<FakePeerChannel> video;
};

TEST_F(InputSourcesTest, LanguagesAreReadAtStartAndSentWithTheWelcome) {
  // Languages are reduced to their primary part: en-US and en_GB both become en, which is listed
  // once, so three sources give two languages.
  EXPECT_EQ(server->inputSourceLanguages(), (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(server->activeInputSourceLanguage(), "en");
  auto fresh = connectAs(ChannelRole::control, "Phone");
  EXPECT_EQ(fresh->sentOf<server::InputSources>(),
            (std::vector<server::InputSources>{{{"en", "de"}, std::string("en")}}));
}

TEST_F(InputSourcesTest, SwitchingIsReadBackAfterFiftyMillisecondsAndToldToEveryControlSession) {
  deliver(*control, client::SelectInputSource{"de"});
  // The phone names a language; the server picks the source that has it, here the one with ID 1.
  EXPECT_EQ(fake.inputSources->selections, std::vector<std::string>{"1"});
  EXPECT_TRUE(control->sentOf<server::InputSources>().empty());
  fake.runtime.advance(0.049);
  EXPECT_TRUE(control->sentOf<server::InputSources>().empty());
  // 0.049 + 0.002 seconds takes the clock just past the fifty milliseconds, while the check before
  // it was just short of them.
  fake.runtime.advance(0.002);
  const std::vector<server::InputSources> expected{{{"en", "de"}, std::string("de")}};
  EXPECT_EQ(control->sentOf<server::InputSources>(), expected);
  EXPECT_EQ(other->sentOf<server::InputSources>(), expected);
  // SetUp does not clear the video channel, so this also shows that it was sent no messages when
  // it connected.
  EXPECT_TRUE(video->sentMessages().empty());
  EXPECT_EQ(server->activeInputSourceLanguage(), "de");

  // Nothing changed: nothing is sent.
  deliver(*control, client::SelectInputSource{"DE_ch"});
  fake.runtime.advance(0.1);
  // Still the single message from the first switch: the read-back finds de active as before.
  EXPECT_EQ(control->sentOf<server::InputSources>().size(), 1u);
  // An unknown language selects nothing.
  deliver(*control, client::SelectInputSource{"fr"});
  fake.runtime.advance(0.1);
  // The two selections are de and DE_ch, which matches the German source despite its case and
  // region.
  EXPECT_EQ(fake.inputSources->selections.size(), 2u);
}

TEST_F(InputSourcesTest, ChangesMadeOnTheComputerReachEveryControlSession) {
  fake.inputSources->sources.push_back({"3", {"ru"}});
  fake.inputSources->current = fake.inputSources->sources[3];
  // The fake's lists were changed silently above; this notification is what makes the server read
  // them again.
  fake.inputSources->simulateChange();
  fake.runtime.runUntilIdle();
  const std::vector<server::InputSources> expected{{{"en", "de", "ru"}, std::string("ru")}};
  EXPECT_EQ(control->sentOf<server::InputSources>(), expected);
  EXPECT_EQ(other->sentOf<server::InputSources>(), expected);

  // A notification without a change sends nothing more.
  fake.inputSources->simulateChange();
  fake.runtime.runUntilIdle();
  // The server compares with what it last knew, so a bare notification is not passed on.
  EXPECT_EQ(control->sentOf<server::InputSources>().size(), 1u);
}

}  // namespace
}  // namespace corvane::host::testing
