// The menu window's logic against a server on the fake environment: what the
// window shows for each state, and what each button does.

#include "shell/menu_model.hpp"

#include <gtest/gtest.h>

#include "host/host_test_support.hpp"
#include "platform/fake/fake_http_fetcher.hpp"
#include "platform/fake/fake_login_item.hpp"
#include "protocol/json_value.hpp"
#include "protocol/pairing_identity.hpp"

namespace corvane::shell {
namespace {

using protocol::ChannelRole;
using Kind = MenuAction::Kind;

// Puts a menu model on top of a started server from the host fixture, with a scripted fetcher for
// the update checker and a fake login item. Tests change the fakes or connect phones, send actions
// through perform, and then read a fresh view, since a MenuView taken earlier does not follow
// later changes.
class MenuModelTest : public ::testing::Test, protected host::testing::HostFixture {
 protected:
  void SetUp() override {
    // This address, together with port 51515, is what the address row and the copy action are
    // expected to show.
    fake.networkInterfaces->entries = {{"en0", "192.168.1.20", true, true, false}};
    server->start();
    // Lets the work queued by the server's start finish before the model is built on it.
    fake.runtime.runUntilIdle();
    updater = std::make_shared<UpdateChecker>(fake.runtime, fetcher, fake.workspace, fake.settings,
                                              UpdateCheckerConfig{"1.0", 1, "https://feed.test/f.json",
                                                                  "https://corvane.test/"});
    // The QR renderer is replaced by one that only wraps its text in tags, so a test can read back
    // exactly which payload was to be drawn.
    model = std::make_shared<MenuModel>(
        fake.runtime, MenuModel::Services{server, updater, loginItem, fake.pasteboard,
                                          [](const std::string& text) { return "<svg>" + text + "</svg>"; }});
    // Both callbacks are in place before start, so a change reported during start is counted too.
    model->onChange = [this] { ++renders; };
    model->onQuitRequested = [this] { ++quits; };
    model->start();
  }

  // Runs the queued work after the action, so assertions see its settled result. Kinds that need
  // no argument or flag leave the defaults.
  void perform(Kind kind, std::string argument = {}, bool flag = false) {
    model->perform({kind, std::move(argument), flag});
    fake.runtime.runUntilIdle();
  }

  std::shared_ptr<platform::fake::FakeHttpFetcher> fetcher = std::make_shared<platform::fake::FakeHttpFetcher>();
  std::shared_ptr<platform::fake::FakeLoginItem> loginItem = std::make_shared<platform::fake::FakeLoginItem>();
  std::shared_ptr<UpdateChecker> updater;
  std::shared_ptr<MenuModel> model;
  // Counts onChange calls since the model was made; tests set it to zero just before the step they
  // measure.
  int renders = 0;
  int quits = 0;
};

TEST_F(MenuModelTest, HeaderAndDevicesFollowTheConnectedPhones) {
  MenuView view = model->view();
  EXPECT_EQ(view.statusText, "Waiting");
  EXPECT_FALSE(view.statusActive);
  EXPECT_TRUE(view.devices.empty());
  EXPECT_FALSE(view.textFocusStatus) << "the text-focus row needs a phone";

  renders = 0;
  auto phone = connectAs(ChannelRole::control, "iPhone 10");
  EXPECT_EQ(renders, 1) << "one render for the burst of changes a connection makes";
  view = model->view();
  EXPECT_EQ(view.statusText, "Connected: 1");
  EXPECT_TRUE(view.statusActive);
  EXPECT_TRUE(view.statusPrimary);
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].name, "iPhone 10");
  EXPECT_FALSE(view.showDisconnectAll) << "one device: no Disconnect All";
  EXPECT_EQ(view.textFocusStatus, "Idle");
  EXPECT_FALSE(view.textFocusNeedsAttention);

  // Two channels under one phone name share a row: with three connections open, the list below has
  // two devices.
  auto other = connectAs(ChannelRole::control, "iPhone 9");
  auto video = connectAs(ChannelRole::video, "iPhone 9");
  deliver(*video, protocol::client::StartStream{host::testing::streamSettings(800)});
  view = model->view();
  // A running stream takes the place of the connected count in the status text.
  EXPECT_EQ(view.statusText, "Streaming");
  EXPECT_TRUE(view.showDisconnectAll);
  ASSERT_EQ(view.devices.size(), 2u);
  // Neither arrival order nor plain character order gives this result, as "iPhone 10" connected
  // first and "1" sorts before "9".
  EXPECT_EQ(view.devices[0].name, "iPhone 9");
  EXPECT_TRUE(view.devices[0].isStreaming);

  // Disconnecting a row closes both the control and the video channel of that device and leaves
  // the other phone connected.
  perform(Kind::disconnect, view.devices[0].id);
  EXPECT_GT(other->closeCalls(), 0);
  EXPECT_GT(video->closeCalls(), 0);
  EXPECT_EQ(phone->closeCalls(), 0);
  perform(Kind::disconnect, "not a client");
  perform(Kind::disconnectAll);
  EXPECT_GT(phone->closeCalls(), 0);
}

// Rotation takes two steps while a phone is connected: generateNewCode only raises the question,
// and rotate acts only while the question is up. With no phone connected, generateNewCode rotates
// straight away.
TEST_F(MenuModelTest, GenerateNewCodeAsksFirstWhileAPhoneIsConnected) {
  const std::string first = server->pairing().pairingCode();
  // The view shows the code split after four characters, while the server holds it without the
  // dash.
  EXPECT_EQ(model->view().pairingCode, first.substr(0, 4) + "-" + first.substr(4));
  perform(Kind::generateNewCode);
  const std::string second = server->pairing().pairingCode();
  EXPECT_NE(second, first) << "no phone: rotates at once";
  EXPECT_FALSE(model->view().confirmRotate);

  auto phone = connectAs(ChannelRole::control, "iPhone");
  perform(Kind::rotate);
  EXPECT_EQ(server->pairing().pairingCode(), second) << "Rotate without the question does nothing";
  perform(Kind::generateNewCode);
  EXPECT_TRUE(model->view().confirmRotate);
  EXPECT_EQ(server->pairing().pairingCode(), second);
  // Cancelling withdraws the question and leaves both the code and the connection as they were.
  perform(Kind::cancelRotate);
  EXPECT_FALSE(model->view().confirmRotate);
  EXPECT_EQ(server->pairing().pairingCode(), second);
  EXPECT_EQ(phone->closeCalls(), 0);

  perform(Kind::generateNewCode);
  // Confirming replaces the code and also closes the connected phone.
  perform(Kind::rotate);
  EXPECT_FALSE(model->view().confirmRotate);
  EXPECT_NE(server->pairing().pairingCode(), second);
  EXPECT_GT(phone->closeCalls(), 0);
  // The QR image has to be drawn from the payload after the rotation; a cached one would still
  // offer the old code.
  EXPECT_EQ(model->view().qrSvg, "<svg>" + server->pairingPayloadText() + "</svg>");
}

TEST_F(MenuModelTest, CopiesShowCopiedForOneAndAHalfSeconds) {
  perform(Kind::copyCode);
  perform(Kind::copyAddress);
  // The code is copied as the server holds it, without the dash shown in the window.
  EXPECT_EQ(fake.pasteboard->writes,
            (std::vector<std::string>{server->pairing().pairingCode(), "192.168.1.20:51515"}));
  EXPECT_TRUE(model->view().copiedCode);
  EXPECT_TRUE(model->view().copiedIP);
  // The two advances stop on either side of the limit, at 1.4 s and 1.6 s. The labels must expire
  // by themselves and report a change, or the window would go on showing them.
  fake.runtime.advance(1.4);
  EXPECT_TRUE(model->view().copiedCode);
  renders = 0;
  fake.runtime.advance(0.2);
  EXPECT_FALSE(model->view().copiedCode);
  EXPECT_FALSE(model->view().copiedIP);
  EXPECT_GE(renders, 1);

  perform(Kind::copyRemoteID);
  // The write count stays at the two earlier copies, so an action without a value leaves the
  // clipboard alone.
  EXPECT_EQ(fake.pasteboard->writes.size(), 2u) << "no remote ID to copy while remote access is off";
}

TEST_F(MenuModelTest, AddressAndRemoteRowsAppearOnlyWithTheirValues) {
  MenuView view = model->view();
  EXPECT_EQ(view.localAddress, "192.168.1.20:51515");
  EXPECT_FALSE(view.remoteAccessEnabled);
  EXPECT_FALSE(view.remoteID);
  EXPECT_EQ(view.relayStateText, "Off");

  // Switching on takes effect in the view and is also stored in the settings.
  perform(Kind::setRemoteAccess, {}, true);
  EXPECT_EQ(fake.settings->boolValue("pallimo.remoteAccessEnabled"), true);
  view = model->view();
  EXPECT_TRUE(view.remoteAccessEnabled);
  EXPECT_EQ(view.remoteID, protocol::formattedMacID(server->pairing().macID()));
  EXPECT_EQ(view.relayStateText, "Connecting…");
  EXPECT_EQ(view.relayStateKind, "connecting");
  perform(Kind::copyRemoteID);
  // The remote ID is copied in its grouped form, unlike the pairing code.
  EXPECT_EQ(fake.pasteboard->writes.back(), *view.remoteID);

  // A lost network is noticed at the next poll, so the clock has to move by one poll interval
  // before the row goes away.
  fake.networkInterfaces->entries.clear();
  fake.runtime.advance(host::kPermissionPollSeconds);
  EXPECT_FALSE(model->view().localAddress);
}

TEST_F(MenuModelTest, PermissionRowsAndTheirActions) {
  EXPECT_TRUE(model->view().allPermissionsGranted);
  // The list is empty while both permissions are granted. As soon as one is missing both rows
  // appear, the granted one included, which is why two are expected below.
  EXPECT_TRUE(model->view().permissions.empty());

  fake.privacy->accessibility = false;
  // The fake only changes the state; the monitor sees it when its poll comes due.
  fake.runtime.advance(host::kPermissionPollSeconds);
  MenuView view = model->view();
  EXPECT_FALSE(view.allPermissionsGranted);
  ASSERT_EQ(view.permissions.size(), 2u);
  EXPECT_EQ(view.permissions[0].title, "Accessibility");
  EXPECT_FALSE(view.permissions[0].granted);
  EXPECT_EQ(view.permissions[0].actionTitle, "Open");
  // Help stays empty until Open is pressed for that row.
  EXPECT_FALSE(view.permissions[0].help);
  EXPECT_TRUE(view.permissions[1].granted);
  EXPECT_EQ(view.permissions[1].detail, "stream this computer's display to iPhone");

  perform(Kind::openPermission, "accessibility");
  EXPECT_EQ(model->view().permissions[0].help, "synthetic input unavailable Post input in the test desktop.")
      << "Open shows what is missing and how to grant it on the desktop in use";
  perform(Kind::openPermission, "screenRecording");
  EXPECT_EQ(model->view().permissions[1].help, "Read the test desktop's screen.");

  // Capture worked at start; only a refusal after a Reset-style clear counts.
  server->permissionMonitor()->clearScreenRecordingVerification();
  server->permissionMonitor()->screenRecordingDenied();
  fake.runtime.runUntilIdle();
  view = model->view();
  EXPECT_EQ(view.permissions[1].detail, "stale signature · click Reset to relaunch");
  EXPECT_EQ(view.permissions[1].actionTitle, "Reset");
  // The row names the action its button sends, and that changes from opening to resetting together
  // with the title.
  EXPECT_EQ(view.permissions[1].action, "resetScreenRecording");

  int relaunches = 0;
  server->onRelaunchRequested = [&] { ++relaunches; };
  perform(Kind::resetScreenRecording);
  EXPECT_EQ(fake.privacy->resets, (std::vector<std::string>{"ScreenCapture"}));
  perform(Kind::resetPermissions);
  // The list accumulates: its first entry comes from the single reset above, and the other four
  // are added by resetPermissions in this order. Each of the two actions asks for one relaunch.
  EXPECT_EQ(fake.privacy->resets,
            (std::vector<std::string>{"ScreenCapture", "Accessibility", "ScreenCapture", "PostEvent", "ListenEvent"}));
  EXPECT_EQ(relaunches, 2);
}

TEST_F(MenuModelTest, UpdateBannerFooterLaunchAtLoginAndQuit) {
  MenuView view = model->view();
  EXPECT_FALSE(view.bannerShown);
  EXPECT_EQ(view.updateRow, "idle");
  EXPECT_EQ(view.currentVersion, "1.0");

  perform(Kind::checkForUpdates);
  // The request stays open until the test answers it, so the checking state can be observed.
  EXPECT_EQ(model->view().updateRow, "checking");
  ASSERT_TRUE(fetcher->answer(200, R"({"version":"1.2"})"));
  fake.runtime.runUntilIdle();
  view = model->view();
  EXPECT_TRUE(view.bannerShown);
  EXPECT_EQ(view.bannerVersion, "v1.2");
  // The manifest carries no release notes, so the banner falls back to a standard text.
  EXPECT_EQ(view.bannerNotes, "Download the latest Corvane Helper to stay in sync with your iPhone.");
  EXPECT_EQ(view.updateRow, "updateAvailable");
  // Dismissing hides only the banner; the footer row goes on offering the update.
  perform(Kind::dismissBanner);
  EXPECT_FALSE(model->view().bannerShown);
  EXPECT_EQ(model->view().updateRow, "updateAvailable");
  perform(Kind::downloadUpdate);
  // The manifest named no download, so the product page is opened.
  EXPECT_EQ(fake.workspace->openedURLs, (std::vector<std::string>{"https://corvane.test/"}));

  perform(Kind::setLaunchAtLogin, {}, true);
  EXPECT_TRUE(model->view().launchAtLogin);
  // From here the login item rejects changes, and the view must show its actual state and not the
  // one asked for.
  loginItem->refuses = true;
  perform(Kind::setLaunchAtLogin, {}, false);
  EXPECT_TRUE(model->view().launchAtLogin) << "a refused change snaps back to the desktop's state";

  perform(Kind::quit);
  // Quitting is only requested through the callback; the model does not end the process itself.
  EXPECT_EQ(quits, 1);
}

TEST(MenuViewTest, PairingCodeDisplay) {
  EXPECT_EQ(displayPairingCode("ABCDEFGH"), "ABCD-EFGH");
  // The dash is added only when something follows the fourth character, so "ABCD" gets none at its
  // end.
  EXPECT_EQ(displayPairingCode("ABCDE"), "ABCD-E");
  EXPECT_EQ(displayPairingCode("ABCD"), "ABCD");
  EXPECT_EQ(displayPairingCode(""), "");
}

// Parsing is strict in name and value. An action that takes no value rejects one, a switch accepts
// only "true" or "false", a permission must be a known one, and disconnect needs a device ID.
TEST(MenuViewTest, ActionsFromThePage) {
  struct Case {
    std::string_view name, value;
    std::optional<Kind> kind;
    bool flag;
  };
  const Case cases[] = {
      {"copyCode", "", Kind::copyCode, false},
      {"copyCode", "x", std::nullopt, false},
      {"setRemoteAccess", "true", Kind::setRemoteAccess, true},
      {"setRemoteAccess", "false", Kind::setRemoteAccess, false},
      {"setRemoteAccess", "yes", std::nullopt, false},
      {"setLaunchAtLogin", "true", Kind::setLaunchAtLogin, true},
      {"openPermission", "screenRecording", Kind::openPermission, false},
      {"openPermission", "camera", std::nullopt, false},
      {"disconnect", "", std::nullopt, false},
      {"rotatePairing", "", std::nullopt, false},
      {"", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto action = parseMenuAction(c.name, c.value);
    // This must end the test on a mismatch, because the expected kind is dereferenced below
    // whenever an action was returned.
    ASSERT_EQ(action.has_value(), c.kind.has_value()) << c.name << "=" << c.value;
    if (action) {
      EXPECT_EQ(action->kind, *c.kind) << c.name;
      EXPECT_EQ(action->flag, c.flag) << c.name;
    }
  }
}

TEST(MenuViewTest, JsonKeepsDeviceNamesAsText) {
  MenuView view;
  // The name holds quotes, a line break and a closing script tag, which would break the JSON or a
  // surrounding page if written unescaped.
  view.devices.push_back({"ID", "Bob's \"phone\"\n</script>", true, false});
  const auto parsed = protocol::parseJson(menuViewJson(view));
  ASSERT_TRUE(parsed.value) << parsed.error;
  const auto* devices = parsed.value->find("devices");
  ASSERT_TRUE(devices && devices->items.size() == 1u);
  EXPECT_EQ(devices->items[0].find("name")->text, "Bob's \"phone\"\n</script>");
  // An optional without a value is left out of the JSON, not written as null.
  EXPECT_EQ(parsed.value->find("remoteID"), nullptr);
}

}  // namespace
}  // namespace corvane::shell
