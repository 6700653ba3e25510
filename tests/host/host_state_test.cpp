// The server's model of the machine on virtual time: the permission poll and
// the stale Screen Recording grant, the display list with its active display
// (repair, selection, following the pointer, moving streams), local
// addresses, the privacy repairs, and the session's snapshots.

#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "input/input_injector.hpp"

namespace corvane::host {
namespace {

using protocol::ChannelRole;
using testing::HostFixture;
using testing::streamSettings;
using transport::testing::FakePeerChannel;
namespace client = protocol::client;
namespace server = protocol::server;

// Fixture for the server on virtual time. HostFixture builds the fakes and the server but does not
// start it, so a test can change what the machine reports before start(). Display 1 is 1512 by 982
// at the origin; display 2 is 1920 by 1080 and begins at x 1512, directly to its right.
class HostStateTest : public ::testing::Test, public HostFixture {
 protected:
  // Starts the server, lets the first display list arrive and connects one
  // phone (control and video), with the initial messages cleared.
  void startWithPhone() {
    // Start and settle first: the display list arrives through the runtime, and a phone connected
    // earlier would also see that first list as a message.
    server->start();
    fake.runtime.runUntilIdle();
    control = connectAs(ChannelRole::control, "iPhone");
    video = connectAs(ChannelRole::video, "iPhone");
    // Drops the welcome and whatever else greeted the phone, so that a test can compare complete
    // message lists instead of searching them.
    control->clearSent();
    video->clearSent();
  }

  // Active display IDs in the order they were sent since the last clearSent(). A message sent
  // twice shows up as a repeated ID, so comparing with a one-element list also rules out
  // duplicates.
  std::vector<std::uint32_t> activeIDsSent() const {
    std::vector<std::uint32_t> ids;
    for (const auto& displays : control->sentOf<server::Displays>()) ids.push_back(displays.activeID);
    return ids;
  }

  std::shared_ptr<FakePeerChannel> control;
  std::shared_ptr<FakePeerChannel> video;
};

// --- Permissions -------------------------------------------------------------------

TEST_F(HostStateTest, RevokedAccessibilityReachesEveryControlSessionWithinTwoSeconds) {
  startWithPhone();
  // The pair holds accessibility first, then screen recording; the shorthand values in the tests
  // below depend on that order.
  EXPECT_EQ(server->permissionMonitor()->permissions(), (protocol::PermissionState{true, true}));
  auto second = connectAs(ChannelRole::control, "iPad");
  second->clearSent();

  fake.privacy->accessibility = false;
  // Changing the fake announces nothing, so one full poll interval has to pass before the server
  // can notice.
  fake.runtime.advance(kPermissionPollSeconds);
  const std::vector<server::Permissions> expected{{{false, true}}};
  EXPECT_EQ(control->sentOf<server::Permissions>(), expected);
  EXPECT_EQ(second->sentOf<server::Permissions>(), expected);
  // Permission changes are for control sessions; the video channel must stay silent.
  EXPECT_TRUE(video->sentMessages().empty());

  // Nothing more while nothing changes.
  fake.runtime.advance(10 * kPermissionPollSeconds);
  // The one message counted here is the one from the change above. Ten further polls with the same
  // answer must add none.
  EXPECT_EQ(control->sentOf<server::Permissions>().size(), 1u);
}

// The request for accessibility belongs to start(). The polls that follow must read the state
// without asking the user again, and must pick up a later grant by themselves.
TEST_F(HostStateTest, MissingAccessibilityAtStartAsksOnceAndSaysWhatIsMissing) {
  fake.privacy->accessibility = false;
  server->start();
  // Checked before virtual time moves, so the request has to happen within start() and not in the
  // first poll.
  EXPECT_EQ(fake.privacy->accessibilityRequests, 1);
  EXPECT_FALSE(server->permissionMonitor()->accessibilityStatus().empty());
  EXPECT_FALSE(server->permissionMonitor()->permissions().accessibility);

  fake.runtime.advance(3 * kPermissionPollSeconds);
  EXPECT_EQ(fake.privacy->accessibilityRequests, 1);

  fake.privacy->accessibility = true;
  // No restart and no call to the monitor: the next poll finds the grant, and the status text
  // empties together with it.
  fake.runtime.advance(kPermissionPollSeconds);
  EXPECT_TRUE(server->permissionMonitor()->permissions().accessibility);
  EXPECT_TRUE(server->permissionMonitor()->accessibilityStatus().empty());
}

TEST_F(HostStateTest, GrantedAccessibilityAtStartAsksNothing) {
  server->start();
  EXPECT_EQ(fake.privacy->accessibilityRequests, 0);
  EXPECT_TRUE(server->permissionMonitor()->accessibilityStatus().empty());
}

TEST_F(HostStateTest, StaleScreenRecordingHoldsUntilCaptureIsSeenWorking) {
  // The capture service refuses the first enumeration although the preflight
  // check passes.
  fake.screenCapture->contentError = platform::CaptureError{platform::CaptureError::Kind::userDeclined, "declined"};
  // The refusal arrives before any capture has worked in this launch, so it outweighs the passing
  // preflight check and marks the grant stale.
  server->start();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(server->permissionMonitor()->screenRecordingStale());
  EXPECT_EQ(server->permissionMonitor()->permissions(), (protocol::PermissionState{true, false}));
  EXPECT_EQ(server->displayRegistry()->displays().size(), 2u);  // the window system's list
  control = connectAs(ChannelRole::control, "iPhone");
  video = connectAs(ChannelRole::video, "iPhone");
  // The welcome carries the permission as the monitor judges it, not the raw preflight answer, so
  // a phone that connects late is told the same as the others.
  EXPECT_EQ(control->sentOf<server::Welcome>().at(0).permissions, (protocol::PermissionState{true, false}));
  control->clearSent();

  // The poll still sees a granted preflight, yet the permission stays off.
  fake.runtime.advance(3 * kPermissionPollSeconds);
  // Were the poll to copy the preflight answer, it would turn the permission back on here and send
  // a Permissions message.
  EXPECT_FALSE(server->permissionMonitor()->permissions().screenRecording);
  EXPECT_TRUE(control->sentOf<server::Permissions>().empty());

  // With a stale grant the request is answered by a notice on the video channel, and the stream
  // factory is not called at all.
  deliver(*video, client::StartStream{streamSettings(1280)});
  EXPECT_EQ(video->sentOf<server::Notice>(),
            (std::vector<server::Notice>{{std::string(kScreenRecordingResetNotice)}}));
  EXPECT_TRUE(streams.empty());

  // A display enumeration through the capture service proves it works: the
  // flag clears and the permission is back at once.
  control->clearSent();
  fake.screenCapture->contentError.reset();
  // The reported change makes the server enumerate again, and this time the capture service
  // answers because the error was removed just before.
  fake.displayChanges->reportChange();
  fake.runtime.runUntilIdle();
  EXPECT_FALSE(server->permissionMonitor()->screenRecordingStale());
  EXPECT_TRUE(server->permissionMonitor()->hasVerifiedScreenRecordingThisLaunch());
  EXPECT_EQ(control->sentOf<server::Permissions>(), (std::vector<server::Permissions>{{{true, true}}}));
}

// A refusal is ignored when capture has worked in this launch and the preflight still passes.
// Verified with preflight gives not stale; unverified with preflight, or verified without it,
// gives stale.
TEST_F(HostStateTest, RefusalAfterVerifiedCaptureIsBelievedOnlyWithoutThePreflight) {
  struct Case {
    bool verified;
    bool preflight;
    bool expectStale;
  };
  for (const auto& c : {Case{false, true, true}, Case{true, true, false}, Case{true, false, true}}) {
    // Each case gets its own server, since the verification and the stale flag would otherwise
    // carry over from the case before.
    HostFixture f;
    f.server->start();
    f.fake.runtime.runUntilIdle();  // a successful enumeration verifies capture
    if (!c.verified) f.server->permissionMonitor()->clearScreenRecordingVerification();
    // The runtime does not run again after this, so the result comes from the denial call below
    // and not from a poll that saw the new value.
    f.fake.privacy->screenCapture = c.preflight;
    f.server->permissionMonitor()->screenRecordingDenied();
    EXPECT_EQ(f.server->permissionMonitor()->screenRecordingStale(), c.expectStale) << c.verified << c.preflight;
    // Stale means the permission reads as off even in the first case, where the preflight still
    // says granted.
    if (c.expectStale) {
      EXPECT_FALSE(f.server->permissionMonitor()->permissions().screenRecording);
    }
  }
}

TEST_F(HostStateTest, StreamThatStartsClearsTheStaleFlag) {
  startWithPhone();
  deliver(*video, client::StartStream{streamSettings(1280)});
  ASSERT_EQ(streams.size(), 1u);
  // Needed for the setup: the enumeration at start has verified capture, and with a passing
  // preflight the denial on the next line would be ignored.
  server->permissionMonitor()->clearScreenRecordingVerification();
  server->permissionMonitor()->screenRecordingDenied();
  ASSERT_TRUE(server->permissionMonitor()->screenRecordingStale());

  // Runs the callback the session gave to start(). A stream that really delivers proves that
  // capture works, just as a successful enumeration does.
  streams[0]->emitStarted();
  fake.runtime.runUntilIdle();
  EXPECT_FALSE(server->permissionMonitor()->screenRecordingStale());
  EXPECT_TRUE(server->permissionMonitor()->permissions().screenRecording);
}

TEST_F(HostStateTest, GrantedScreenRecordingRereadsTheDisplaysThroughCapture) {
  fake.privacy->screenCapture = false;
  startWithPhone();
  EXPECT_FALSE(server->permissionMonitor()->permissions().screenRecording);
  // Without the grant the window system's screens are listed, unverified.
  EXPECT_EQ(server->displayRegistry()->displays().size(), 2u);
  EXPECT_FALSE(server->permissionMonitor()->hasVerifiedScreenRecordingThisLaunch());
  // A baseline rather than a fixed number, so the test does not depend on how many queries the
  // startup made.
  const int queries = fake.screenCapture->contentQueries;

  fake.privacy->screenCapture = true;
  fake.runtime.advance(kPermissionPollSeconds);
  // The poll notices the grant, but the enumeration it sets off finishes through the runtime, so
  // the queue has to drain before the checks.
  fake.runtime.runUntilIdle();
  EXPECT_EQ(control->sentOf<server::Permissions>(), (std::vector<server::Permissions>{{{true, true}}}));
  // Exactly one new query: the change from denied to granted triggers the re-read, not each poll
  // that finds it granted.
  EXPECT_EQ(fake.screenCapture->contentQueries, queries + 1);
  EXPECT_EQ(control->sentOf<server::Displays>().size(), 1u);
  EXPECT_TRUE(server->permissionMonitor()->hasVerifiedScreenRecordingThisLaunch());
}

TEST_F(HostStateTest, PrivacyRepairsGoToThePlatformAndRelaunchToTheApplication) {
  int relaunches = 0;
  // The server does not relaunch anything itself; it passes the request to whoever owns the
  // process.
  server->onRelaunchRequested = [&] { ++relaunches; };
  server->start();
  server->permissionMonitor()->resetPrivacyPermissions();
  server->permissionMonitor()->resetPrivacyPermission("ScreenCapture");
  server->relaunch();
  // The first four names come from the call that resets everything, in this order; the fifth is
  // the single reset that follows.
  EXPECT_EQ(fake.privacy->resets,
            (std::vector<std::string>{"Accessibility", "ScreenCapture", "PostEvent", "ListenEvent", "ScreenCapture"}));
  EXPECT_EQ(relaunches, 1);
}

// --- Displays ----------------------------------------------------------------------

TEST_F(HostStateTest, ActiveDisplayIsRepairedWhenTheDisplaysChange) {
  // One change of the display setup. The list in after replaces both the capture service's and the
  // window system's displays, mainAfter is the main display reported with it, and expectActive is
  // the outcome when display 2 was active before.
  struct Case {
    const char* what;
    std::vector<platform::CaptureDisplay> after;
    std::uint32_t mainAfter;
    std::uint32_t expectActive;
  };
  const platform::CaptureDisplay d1{1, 1512, 982, 1512, ""};
  const platform::CaptureDisplay d2{2, 1920, 1080, 1920, ""};
  const platform::CaptureDisplay d3{3, 1280, 960, 1280, ""};
  // The repair goes in steps: keep the active display if listed, else take the main one if listed,
  // else the first. With 3 and 1 listed, main 1 gives 1, while main 7 is not in the list and gives
  // 3. An empty list still yields the main ID, 1.
  const std::vector<Case> cases{
      {"active still there", {d1, d2}, 1, 2},
      {"active unplugged: the main display", {d3, d1}, 1, 1},
      {"main not listed: the first", {d3, d1}, 7, 3},
      {"nothing listed: the layout's main", {}, 1, 1},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.server->start();
    f.fake.runtime.runUntilIdle();
    // Display 2 is chosen because it is not the main one; otherwise keeping the active display
    // could not be told from falling back to the main display.
    f.server->selectDisplay(2);
    auto phone = f.connectAs(ChannelRole::control, "iPhone");
    phone->clearSent();

    f.fake.screenCapture->displays = c.after;
    // Both sources get the same list, so the expectation holds whichever of them the server reads
    // from.
    f.fake.screenCapture->screenList = c.after;
    f.fake.screenCapture->mainDisplay = c.mainAfter;
    f.fake.displayChanges->reportChange();
    f.fake.runtime.runUntilIdle();

    EXPECT_EQ(f.server->displayRegistry()->activeDisplayID(), c.expectActive) << c.what;
    // The injector holds an active ID of its own, which must follow the registry in every repair.
    EXPECT_EQ(f.server->injector()->activeDisplayID(), c.expectActive) << c.what;
    const auto sent = phone->sentOf<server::Displays>();
    // One message per change, also when the active display stays the same.
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].activeID, c.expectActive) << c.what;
    EXPECT_EQ(sent[0].displays.size(), c.after.size()) << c.what;
  }
}

TEST_F(HostStateTest, SelectDisplayWarpsToTheCentreAndTellsEveryPhone) {
  startWithPhone();
  ASSERT_EQ(server->displayRegistry()->activeDisplayID(), 1u);
  for (std::uint32_t id : {2u, 2u}) {  // the active one again still warps
    control->clearSent();
    fake.eventPoster->clear();
    // Cleared in each round, so the second selection has to produce its own warp, event and
    // messages.
    fake.displayLayout->warps.clear();
    deliver(*control, client::SelectDisplay{id});

    EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 2u);
    EXPECT_EQ(server->injector()->activeDisplayID(), 2u);
    // Display 2 begins at x 1512 and is 1920 by 1080, so its centre in global coordinates is 1512
    // + 960 = 2472 across and 540 down.
    const platform::Point centre{1512 + 960, 540};
    EXPECT_EQ(fake.displayLayout->warps, std::vector<platform::Point>{centre});
    const auto events = fake.eventPoster->mouseEvents();
    // Besides the warp, one move event is posted at the same point. Its deltas are zero because
    // the pointer was placed there, not dragged across.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, platform::MouseEventType::mouseMoved);
    EXPECT_EQ(events[0].location, centre);
    EXPECT_EQ(events[0].deltaX, 0);
    EXPECT_EQ(events[0].deltaY, 0);

    const auto sent = control->sentMessages();
    // The order matters: the cursor position is relative to the active display, so the phone must
    // learn of the new display before it gets 0.5, 0.5.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<server::Displays>(sent[0]), (server::Displays{server->displayRegistry()->displays(), 2}));
    EXPECT_EQ(std::get<server::Cursor>(sent[1]), (server::Cursor{0.5, 0.5}));
  }
}

TEST_F(HostStateTest, UnknownDisplayIsIgnored) {
  startWithPhone();
  fake.eventPoster->clear();
  deliver(*control, client::SelectDisplay{99});
  // The same unknown ID through the second way in, adoptDisplay(), which a phone's request does
  // not use here. Neither may change or send anything.
  server->adoptDisplay(99);
  EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 1u);
  EXPECT_TRUE(fake.displayLayout->warps.empty());
  EXPECT_TRUE(fake.eventPoster->mouseEvents().empty());
  EXPECT_TRUE(control->sentMessages().empty());
}

TEST_F(HostStateTest, SelectDisplayMovesEveryStreamAndLeavesIdleVideoSessionsAlone) {
  startWithPhone();
  // A video session that has said hello but never asked for a stream.
  auto idleVideo = connectAs(ChannelRole::video, "iPad");
  deliver(*video, client::StartStream{streamSettings(1280)});
  ASSERT_EQ(streams.size(), 1u);
  // The request named no display, so the session filled in the active one before it called the
  // factory.
  ASSERT_EQ(streams[0]->settings.displayID, 1u);

  deliver(*control, client::SelectDisplay{2});
  ASSERT_EQ(streams[0]->updates.size(), 1u);
  // The running stream is moved through update() with its other settings kept, here the width of
  // 1280.
  EXPECT_EQ(streams[0]->updates[0].displayID, 2u);
  EXPECT_EQ(streams[0]->updates[0].maxWidth, 1280);
  // The remembered settings move along with the stream; a session without a stream must not gain
  // any.
  EXPECT_EQ(sessionOf(*video)->lastStreamSettings()->displayID, 2u);
  EXPECT_FALSE(sessionOf(*idleVideo)->lastStreamSettings());
  EXPECT_EQ(streams.size(), 1u);
}

TEST_F(HostStateTest, StreamThatCannotMoveInPlaceIsReplacedOnTheNewDisplay) {
  startWithPhone();
  deliver(*video, client::StartStream{streamSettings(1280)});
  // Makes the fake answer update() with false, which tells the session that the stream could not
  // change in place.
  streams[0]->acceptUpdates = false;
  deliver(*control, client::SelectDisplay{2});
  // The second entry is a new stream from the factory. The old one must be stopped, or two
  // captures would run for one session.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->stopped);
  EXPECT_TRUE(streams[1]->started);
  EXPECT_EQ(streams[1]->settings.displayID, 2u);
}

TEST_F(HostStateTest, PointerCrossingToAnotherDisplayIsAdoptedWithoutAWarp) {
  startWithPhone();
  deliver(*video, client::StartStream{streamSettings(1280)});
  // Twelve points left of the border at x 1512, so the move by 30 below ends at 1530, on display
  // 2.
  fake.displayLayout->cursor = platform::Point{1500, 500};
  fake.runtime.advance(1.0);  // the injector's own last point is no longer trusted
  control->clearSent();
  fake.displayLayout->warps.clear();

  deliver(*control, client::PointerMove{30, 0});
  EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 2u);
  // The pointer is already where the user put it; a warp would pull it away to the centre.
  EXPECT_TRUE(fake.displayLayout->warps.empty());
  EXPECT_EQ(activeIDsSent(), std::vector<std::uint32_t>{2});
  // The cursor is told relative to the new display.
  const auto cursors = control->sentOf<server::Cursor>();
  ASSERT_FALSE(cursors.empty());
  // The pointer is 1530 - 1512 = 18 points into a display 1920 wide, about 0.01. Measured against
  // display 1 the value would be near 1.
  EXPECT_LT(cursors[0].x, 0.05);
  EXPECT_EQ(streams[0]->updates.size(), 1u);
  EXPECT_EQ(streams[0]->updates[0].displayID, 2u);

  // Adopting the display that is already active sends nothing.
  control->clearSent();
  server->adoptDisplay(2);
  EXPECT_TRUE(control->sentMessages().empty());
  EXPECT_EQ(streams[0]->updates.size(), 1u);
}

// --- Local addresses -------------------------------------------------------------------

TEST_F(HostStateTest, LocalAddressesAreReadAtStartAndFollowThePollSilently) {
  // The three flags are IPv4, up and loopback, in that order.
  fake.networkInterfaces->entries = {{"eth0", "192.168.1.20", true, true, false}};
  startWithPhone();
  EXPECT_EQ(server->localAddresses(), std::vector<std::string>{"192.168.1.20"});
  EXPECT_NE(server->pairingPayloadText().find("host=192.168.1.20"), std::string::npos);

  fake.networkInterfaces->entries = {{"wg0", "100.101.1.2", true, true, false},
                                     {"wlan0", "10.0.0.7", true, true, false}};
  fake.runtime.advance(kPermissionPollSeconds);
  // The 100.x address comes second although its interface is listed first. The first address of
  // the result is the one that goes into the pairing text.
  EXPECT_EQ(server->localAddresses(), (std::vector<std::string>{"10.0.0.7", "100.101.1.2"}));
  EXPECT_NE(server->pairingPayloadText().find("host=10.0.0.7"), std::string::npos);
  // Phones are not told about address changes; new pairing texts simply carry the new host.
  EXPECT_TRUE(control->sentMessages().empty());
}

// --- Snapshots ---------------------------------------------------------------------------

TEST_F(HostStateTest, SnapshotOfTheActiveDisplayOrTheNotice) {
  fake.screenshotSource->displayList = {{1, 1512, 982, 2}, {2, 1920, 1080, 1}};
  startWithPhone();
  deliver(*control, client::SelectDisplay{2});
  control->clearSent();

  deliver(*control, client::RequestSnapshot{1000});
  ASSERT_EQ(fake.screenshotSource->requests.size(), 1u);
  EXPECT_EQ(fake.screenshotSource->requests[0].displayID, 2u);
  EXPECT_EQ(fake.screenshotSource->requests[0].width, 1000);
  // Height follows the display's shape: 1000 * 1080 / 1920 = 562.5, requested as 562.
  EXPECT_EQ(fake.screenshotSource->requests[0].height, 562);
  EXPECT_EQ(control->sentOf<server::Snapshot>(),
            (std::vector<server::Snapshot>{{platform::fake::FakeJpegEncoder::fileFor(1000, 562, 0.82)}}));

  control->clearSent();
  fake.screenshotSource->failure = platform::ScreenshotFailure{"BadMatch"};
  deliver(*control, client::RequestSnapshot{1000});
  // The screenshot must succeed again, or the second request would fail before it reached the
  // encoder that is set to fail next.
  fake.screenshotSource->failure.reset();
  fake.jpegEncoder->fail = true;
  deliver(*control, client::RequestSnapshot{1000});
  const server::Notice notice{std::string(kSnapshotFailedNotice)};
  // A failed screenshot and a failed encoding look the same to the phone: one notice each and no
  // Snapshot message.
  EXPECT_EQ(control->sentMessages(), (std::vector<protocol::ServerMessage>{notice, notice}));
}

// --- Teardown -----------------------------------------------------------------------------

TEST_F(HostStateTest, ServerGoneStopsThePollAndTheDisplayWatch) {
  server->start();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(fake.displayChanges->watching);
  // No phone is connected in this test, so giving up the fixture's reference is enough to destroy
  // the server.
  server.reset();
  EXPECT_FALSE(fake.displayChanges->watching);
  fake.runtime.advance(10);
  // Ten seconds let anything already scheduled run out. A poll that kept renewing itself would
  // still leave a pending delay here.
  EXPECT_FALSE(fake.runtime.nextPendingDelay().has_value());
}

}  // namespace
}  // namespace corvane::host
