// The applications as the phones see them through the server: the lists on
// request, the running list pushed to every control session after a burst
// of workspace changes, the front application, and the stream following an
// activated application's display (selectDisplay for the phone's own
// activation, adoptDisplay for one made on this machine).

#include <gtest/gtest.h>

#include "host_test_support.hpp"

namespace corvane::host {
namespace {

using platform::RunningApplicationInfo;
using platform::WorkspaceEvent;
using protocol::ChannelRole;
using testing::HostFixture;
using testing::streamSettings;
namespace client = protocol::client;
namespace server = protocol::server;

const RunningApplicationInfo kTerminal{31, "Terminal", "org.example.Terminal", "/apps/t.desktop", true};
const RunningApplicationInfo kEditor{32, "Editor", "org.example.Editor", "/apps/e.desktop", true};

class AppsTest : public ::testing::Test, public HostFixture {
 protected:
  void SetUp() override {
    fake.applications->running = {kTerminal, kEditor};
    fake.applications->front = kTerminal;
    fake.applications->installed = {{"Editor", "org.example.Editor", "/apps/e.desktop"}};
    // The editor's window is on the second display (1512..3432).
    fake.applications->windows = {{32, {2000, 100, 800, 600}, true, true}};
    server->start();
    fake.runtime.runUntilIdle();
    control = connectAs(ChannelRole::control, "iPhone");
    otherControl = connectAs(ChannelRole::control, "iPad");
    video = connectAs(ChannelRole::video, "iPhone");
    deliver(*video, client::StartStream{streamSettings(1280, 1)});
    control->clearSent();
    otherControl->clearSent();
    video->clearSent();
  }

  std::shared_ptr<transport::testing::FakePeerChannel> control;
  std::shared_ptr<transport::testing::FakePeerChannel> otherControl;
  std::shared_ptr<transport::testing::FakePeerChannel> video;
};

TEST_F(AppsTest, RequestAppsAnswersThatSessionWithTheListsAskedFor) {
  deliver(*control, client::RequestApps{true});
  const auto apps = control->sentOf<server::Apps>();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].running.size(), 2u);
  ASSERT_TRUE(apps[0].installed);
  EXPECT_EQ(apps[0].installed->size(), 1u);
  EXPECT_TRUE(otherControl->sentMessages().empty());

  deliver(*control, client::RequestApps{false});
  EXPECT_FALSE(control->sentOf<server::Apps>().at(1).installed);
}

TEST_F(AppsTest, ABurstOfWorkspaceChangesIsPushedOnceToEveryControlSession) {
  fake.applications->emit(WorkspaceEvent::Kind::launched, kEditor);
  fake.runtime.advance(0.1);
  fake.applications->emit(WorkspaceEvent::Kind::terminated, kEditor);
  fake.applications->running = {kTerminal};
  fake.runtime.advance(1);
  for (const auto* channel : {control.get(), otherControl.get()}) {
    const auto apps = channel->sentOf<server::Apps>();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].running.size(), 1u);
    EXPECT_FALSE(apps[0].installed);
  }
  EXPECT_TRUE(video->sentOf<server::Apps>().empty());
}

TEST_F(AppsTest, ActivationOnThisMachineTellsTheFrontAppAndMovesTheStreamWithoutThePointer) {
  fake.applications->emit(WorkspaceEvent::Kind::activated, kEditor);
  fake.runtime.runUntilIdle();
  EXPECT_EQ(control->sentOf<server::FrontApp>(),
            (std::vector<server::FrontApp>{{protocol::FrontAppInfo{"Editor", "org.example.Editor"}}}));
  EXPECT_EQ(otherControl->sentOf<server::FrontApp>().size(), 1u);
  EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 2u);
  ASSERT_FALSE(control->sentOf<server::Displays>().empty());
  EXPECT_EQ(control->sentOf<server::Displays>().back().activeID, 2u);
  EXPECT_TRUE(displayLayout->warps.empty()) << "adopting a display leaves the pointer where it is";
  ASSERT_FALSE(streams.empty());
  ASSERT_FALSE(streams.back()->updates.empty());
  EXPECT_EQ(streams.back()->updates.back().displayID, 2u);
}

TEST_F(AppsTest, ActivateAppFromThePhoneSelectsTheApplicationsDisplay) {
  deliver(*control, client::ActivateApp{"org.example.Editor"});
  EXPECT_EQ(fake.applications->activated, (std::vector<std::int32_t>{32}));
  EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 2u);
  // selectDisplay puts the pointer at the display's centre.
  ASSERT_EQ(displayLayout->warps.size(), 1u);
  EXPECT_EQ(control->sentOf<server::Cursor>().back(), (server::Cursor{0.5, 0.5}));

  // The second look a moment later finds the same display: nothing moves again.
  fake.runtime.advance(1);
  EXPECT_EQ(displayLayout->warps.size(), 1u);
}

TEST_F(AppsTest, QuitAppAsksTheApplicationAndSendsNothingBack) {
  deliver(*control, client::QuitApp{"org.example.Terminal"});
  EXPECT_EQ(fake.applications->terminated, (std::vector<std::int32_t>{31}));
  EXPECT_TRUE(control->sentMessages().empty());
}

}  // namespace
}  // namespace corvane::host
