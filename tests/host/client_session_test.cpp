/*
 * Drives client sessions through fake peer channels and checks the messages, input events and
 * streams that come out. A channel must say hello first; the role it names then decides which
 * later messages are served, ignored or answered by closing the channel. The fixture's deliver()
 * also runs the queued work, while calling deliver on the channel itself leaves that work pending,
 * which the tests of stale starts rely on. Time moves only when a test advances the fake runtime,
 * so timeouts and delays are checked exactly. Streams made for a session are collected in the
 * fixture's list, where tests raise errors and packets by hand.
 */
#include "host/client_session.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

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

class ClientSessionTest : public ::testing::Test, public HostFixture {};

// --- Authentication ------------------------------------------------------------

TEST_F(ClientSessionTest, SilentChannelIsClosedFiveSecondsAfterReady) {
  auto channel = connect();
  ASSERT_EQ(server->sessions().size(), 1u);

  // The two steps add up to exactly 5 seconds: still open at 4.99, closed at 5.00.
  fake.runtime.advance(4.99);
  EXPECT_EQ(channel->closeCalls(), 0);
  fake.runtime.advance(0.01);
  EXPECT_EQ(channel->closeCalls(), 1);

  // The close comes back through the channel; the server forgets the session
  // although it never identified itself.
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_TRUE(channel->sentMessages().empty());
}

TEST_F(ClientSessionTest, HelloInTimeKeepsTheChannelOpen) {
  auto channel = connect();
  fake.runtime.advance(4.0);
  deliver(*channel, client::Hello{ChannelRole::video, "Ada's iPhone", 4});
  // This reaches 14 seconds after the connection, well past the 5-second limit, so the hello must
  // have ended the wait for good.
  fake.runtime.advance(10.0);
  EXPECT_EQ(channel->closeCalls(), 0);
  EXPECT_EQ(sessionOf(*channel)->role(), ChannelRole::video);
  EXPECT_EQ(sessionOf(*channel)->deviceName(), "Ada's iPhone");
}

TEST_F(ClientSessionTest, FirstMessageOtherThanHelloClosesAtOnce) {
  auto channel = connect();
  // A ping is valid later on, but as the first message it gets no pong and costs the channel its
  // connection.
  deliver(*channel, client::Ping{});
  EXPECT_EQ(channel->closeCalls(), 1);
  EXPECT_TRUE(channel->sentOf<server::Pong>().empty());
  EXPECT_TRUE(server->sessions().empty());
}

TEST_F(ClientSessionTest, NewerProtocolVersionIsReportedAndServedNormally) {
  std::vector<std::int64_t> reported;
  server->onNewerClientProtocol = [&](std::int64_t version) { reported.push_back(version); };

  // Only 5 is above the host's version 4, so it alone is reported. Versions 4 and 1 pass silently,
  // and all three clients still get their welcome.
  for (std::int64_t version : {5, 4, 1}) {
    auto channel = connect();
    deliver(*channel, client::Hello{ChannelRole::control, "iPhone", version});
    EXPECT_EQ(channel->sentOf<server::Welcome>().size(), 1u) << version;
  }
  EXPECT_EQ(reported, std::vector<std::int64_t>{5});
}

// --- Roles ---------------------------------------------------------------------

TEST_F(ClientSessionTest, VideoChannelAcceptsOnlyItsOwnCases) {
  server->permissionMonitor()->setPermissions({true, true});
  auto video = connectAs(ChannelRole::video, "iPhone");
  EXPECT_TRUE(video->sentMessages().empty());  // a video hello gets no welcome

  deliver(*video, client::Ping{});
  deliver(*video, client::RequestKeyframe{});
  deliver(*video, client::ClearViewport{});
  // A second hello is ignored rather than treated as an error: the role stays video and the
  // channel stays open.
  deliver(*video, client::Hello{ChannelRole::control, "Other", 4});
  EXPECT_EQ(video->sentOf<server::Pong>().size(), 1u);
  EXPECT_EQ(video->closeCalls(), 0);
  EXPECT_EQ(sessionOf(*video)->role(), ChannelRole::video);

  // A request that belongs to the control role closes a video channel. The opposite case is
  // milder, since a control channel merely ignores video messages.
  deliver(*video, client::RequestApps{false});
  EXPECT_EQ(video->closeCalls(), 1);
}

TEST_F(ClientSessionTest, ControlChannelIgnoresVideoCasesAndRepeatedHello) {
  // With both permissions granted, the role is the only reason left for StartStream to create no
  // stream.
  server->permissionMonitor()->setPermissions({true, true});
  auto control = connectAs(ChannelRole::control, "iPhone");
  // Drops the greeting, so the later check for no messages covers just the ignored ones.
  control->clearSent();

  deliver(*control, client::StartStream{streamSettings(1280)});
  deliver(*control, client::SetViewport{0, 0, 0.5, 0.5});
  deliver(*control, client::RequestKeyframe{});
  deliver(*control, client::ClearViewport{});
  deliver(*control, client::Hello{ChannelRole::video, "Renamed", 4});

  EXPECT_TRUE(streams.empty());
  EXPECT_TRUE(control->sentMessages().empty());
  EXPECT_EQ(control->closeCalls(), 0);
  EXPECT_EQ(sessionOf(*control)->role(), ChannelRole::control);
  EXPECT_EQ(sessionOf(*control)->deviceName(), "iPhone");
}

// --- Welcome ---------------------------------------------------------------------

struct WelcomeCase {
  bool remoteAccess;
  bool relayed;
  // The id goes out whenever remote access is on, whichever way the phone is connected.
  bool expectMacID;
  // The key needs remote access and a local channel; it is not sent over a relayed one.
  bool expectRelayKey;
};

// GoogleTest finds this overload through the parameter's namespace and uses it to describe a
// failing case in words instead of raw bytes.
void PrintTo(const WelcomeCase& c, std::ostream* out) {
  *out << (c.remoteAccess ? "remote access on" : "remote access off") << ", " << (c.relayed ? "relayed" : "local");
}

class WelcomeTest : public ::testing::TestWithParam<WelcomeCase>, public HostFixture {};

TEST_P(WelcomeTest, CarriesTheIdentityOnlyWhereAllowed) {
  const auto& param = GetParam();
  // The settings and the fake desktop are filled in before the server starts and the phone
  // connects, since the greeting reports them.
  fake.settings->values["pallimo.remoteAccessEnabled"] = param.remoteAccess;
  fake.hostInfo->name = "Ada's Laptop";
  // This is what makes the welcome report permissions of true and false: accessibility is granted,
  // screen recording is not.
  fake.privacy->screenCapture = false;
  const platform::RunningApplicationInfo terminal{31, "Terminal", "org.example.Terminal", "/apps/t.desktop", true};
  fake.applications->front = terminal;
  fake.applications->running = {terminal};
  server->start();
  // Display 2 is the 1920 x 1080 one, so the size expected below shows that the welcome describes
  // the active display and not the 1512 x 982 main one.
  server->setActiveDisplayID(2);

  auto channel = connectAs(ChannelRole::control, "iPhone", param.relayed);

  server::Welcome expected;
  expected.macName = "Ada's Laptop";
  expected.screenWidth = 1920;
  expected.screenHeight = 1080;
  expected.permissions = {true, false};
  // Fields that are not expected keep their default, so the comparison of the whole struct also
  // fails when an identity is sent where it should not be.
  if (param.expectMacID) expected.macID = server->pairing().macID();
  if (param.expectRelayKey) expected.relayKey = server->pairing().relayKey();
  expected.helperVersion = server->currentHelperVersion();
  expected.protocolVersion = 4;

  const auto sent = channel->sentMessages();
  // Exactly these, in this order: a missing or extra message is a fault too.
  std::vector<std::string> names;
  for (const auto& message : sent) names.emplace_back(protocol::caseName(message));
  EXPECT_EQ(names, (std::vector<std::string>{"welcome", "displays", "systemStatus", "cursor", "inputSources",
                                             "frontApp", "apps"}));
  // The lines below index up to sent[6], so a short list has to end the test here.
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(std::get<server::Welcome>(sent[0]), expected);
  // The initial state follows in this order.
  EXPECT_EQ(std::get<server::Displays>(sent[1]).activeID, 2u);
  EXPECT_TRUE(std::holds_alternative<server::SystemStatus>(sent[2]));
  EXPECT_TRUE(std::holds_alternative<server::Cursor>(sent[3]));
  EXPECT_TRUE(std::holds_alternative<server::InputSources>(sent[4]));
  EXPECT_EQ(std::get<server::FrontApp>(sent[5]).info, (protocol::FrontAppInfo{"Terminal", "org.example.Terminal"}));
  const auto& apps = std::get<server::Apps>(sent[6]);
  ASSERT_EQ(apps.running.size(), 1u);
  EXPECT_TRUE(apps.running[0].isActive);
  EXPECT_FALSE(apps.installed) << "the greeting lists the running applications only";
}

INSTANTIATE_TEST_SUITE_P(RemoteAccessAndTransport, WelcomeTest,
                         ::testing::Values(WelcomeCase{false, false, false, false},
                                           WelcomeCase{false, true, false, false},
                                           WelcomeCase{true, false, true, true},
                                           WelcomeCase{true, true, true, false}),
                         [](const ::testing::TestParamInfo<WelcomeCase>& welcomeCase) {
                           // GoogleTest needs unique suffixes made of letters, digits and
                           // underscores, hence joined words such as RemoteAccessOnRelayed.
                           return std::string(welcomeCase.param.remoteAccess ? "RemoteAccessOn" : "RemoteAccessOff") +
                                  (welcomeCase.param.relayed ? "Relayed" : "Local");
                         });

TEST_F(ClientSessionTest, WelcomeFallsBackToTheMainDisplaySize) {
  server->start();
  // No display has this id, so the welcome takes its size from the main display, 1512 x 982.
  server->setActiveDisplayID(77);  // unplugged
  auto channel = connectAs(ChannelRole::control, "iPhone");
  const auto welcome = channel->sentOf<server::Welcome>().at(0);
  EXPECT_EQ(welcome.screenWidth, 1512);
  EXPECT_EQ(welcome.screenHeight, 982);
}

// --- Replies ---------------------------------------------------------------------

TEST_F(ClientSessionTest, CursorRepliesAreThrottledTo16Milliseconds) {
  auto channel = connectAs(ChannelRole::control, "iPhone");
  channel->clearSent();

  // The first move is answered at once. The second comes 5 ms later, inside the 16 ms window, and
  // gets no cursor reply of its own.
  deliver(*channel, client::PointerMove{3, 4});
  fake.runtime.advance(0.005);
  deliver(*channel, client::PointerMove{3, 4});
  EXPECT_EQ(channel->sentOf<server::Cursor>().size(), 1u);

  fake.runtime.advance(0.012);  // 17 ms after the first reply
  // An absolute move shares the throttle with relative ones: 5 ms plus 12 ms puts it past the
  // window, so it is answered.
  deliver(*channel, client::PointerTo{0.5, 0.5});
  EXPECT_EQ(channel->sentOf<server::Cursor>().size(), 2u);
}

TEST_F(ClientSessionTest, ClipboardIsWrittenAsTextAndReadBackOrEmpty) {
  auto channel = connectAs(ChannelRole::control, "iPhone");
  channel->clearSent();

  deliver(*channel, client::SetClipboard{"héllo"});
  EXPECT_EQ(fake.pasteboard->writes, std::vector<std::string>{"héllo"});
  deliver(*channel, client::RequestClipboard{});

  // Without text the request is still answered, with an empty string, so the phone is not left
  // waiting for a reply.
  fake.pasteboard->text.reset();  // an image, no text
  deliver(*channel, client::RequestClipboard{});

  const auto replies = channel->sentOf<server::Clipboard>();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, "héllo");
  EXPECT_EQ(replies[1].text, "");
}

// --- Input --------------------------------------------------------------------

class InputTest : public ClientSessionTest {
 protected:
  // The server starts before the phone connects, and the greeting is cleared afterwards, so each
  // input test sees only what its own messages cause.
  void SetUp() override {
    server->start();
    control = connectAs(ChannelRole::control, "iPhone");
    control->clearSent();
  }
  std::shared_ptr<FakePeerChannel> control;
};

TEST_F(InputTest, PointerMoveMovesThePointerAndReportsWhereItIs) {
  // The pointer starts at (960, 540) on the 1512 x 982 main display.
  deliver(*control, client::PointerMove{-204, 0});
  const auto moves = fake.eventPoster->mouseEvents();
  ASSERT_EQ(moves.size(), 1u);
  // 960 - 204 = 756, and the height is unchanged.
  EXPECT_EQ(moves[0].location, (platform::Point{756, 540}));
  const auto cursor = control->sentOf<server::Cursor>();
  ASSERT_EQ(cursor.size(), 1u);
  // The phone is told a fraction of the display rather than a point: 756 / 1512 = 0.5.
  EXPECT_DOUBLE_EQ(cursor[0].x, 0.5);
}

TEST_F(InputTest, VolumeKeysAreFollowedBySystemStatusOthersAreNot) {
  deliver(*control, client::Media{protocol::MediaKey::playPause});
  // A full second is far longer than the delay before a volume key's status, so a late status
  // would show up here.
  fake.runtime.advance(1.0);
  EXPECT_TRUE(control->sentMessages().empty());

  // The device state is set before the key goes out, because the status that follows reports what
  // the device says: volume 0.25 and muted.
  fake.audioOutput->device = platform::OutputDeviceState{0.25, true};
  deliver(*control, client::Media{protocol::MediaKey::mute});
  // The status is not immediate: nothing has been sent after 110 ms, and it is there at 120 ms.
  fake.runtime.advance(0.11);
  EXPECT_TRUE(control->sentMessages().empty());
  fake.runtime.advance(0.01);
  EXPECT_EQ(control->sentOf<server::SystemStatus>(), (std::vector<server::SystemStatus>{{0.25, true}}));
  EXPECT_EQ(fake.eventPoster->mediaKeyEvents().size(), 4u);  // down and up of both keys
}

TEST_F(InputTest, SetVolumeReachesEveryControlSession) {
  // A second phone with one channel of each role shows who gets the news: its control session
  // does, its video session does not.
  auto other = connectAs(ChannelRole::control, "iPad");
  auto video = connectAs(ChannelRole::video, "iPad");
  other->clearSent();
  deliver(*control, client::SetVolume{0.75});
  EXPECT_EQ(fake.audioOutput->volumeSets, std::vector<double>{0.75});
  const std::vector<server::SystemStatus> expected{{0.75, false}};
  // The sender gets the same status as the others, so every control session shows one volume.
  EXPECT_EQ(control->sentOf<server::SystemStatus>(), expected);
  EXPECT_EQ(other->sentOf<server::SystemStatus>(), expected);
  EXPECT_TRUE(video->sentMessages().empty());
}

TEST_F(InputTest, SystemShortcutsArePressedByTheInjectorWithTheirKeyFlags) {
  deliver(*control, client::System{protocol::SystemAction::appExpose});
  // The shortcut's Control flag is combined with the bits the key carries by itself, and both the
  // press and the release must have the full set.
  const std::uint64_t flags = platform::eventFlags::kControl | 0xA00000;  // an arrow key's own flags
  EXPECT_EQ(fake.eventPoster->keyEvents(),
            (std::vector<platform::KeyEvent>{{125, true, flags, {}}, {125, false, flags, {}}}));
}

TEST_F(InputTest, RefusedLinkIsToldWithTheTextAsReceived) {
  deliver(*control, client::OpenURL{"ftp://example.com/x"});
  EXPECT_EQ(control->sentOf<server::Notice>(),
            (std::vector<server::Notice>{{"Couldn't open ftp://example.com/x."}}));
}

TEST_F(InputTest, ClosingWhileTheLeftButtonIsHeldReleasesIt) {
  deliver(*control, client::MouseButton{protocol::MouseButton::left, true});
  // Forgets the press, so the one event left to find is the release caused by the close.
  fake.eventPoster->clear();
  control->triggerClose();
  fake.runtime.runUntilIdle();
  const auto events = fake.eventPoster->mouseEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, platform::MouseEventType::leftMouseUp);
  // The injector's own record must be cleared too, or later pointer input would still count as a
  // drag.
  EXPECT_FALSE(server->injector()->leftDown());
}

// --- Stream ----------------------------------------------------------------------

class StreamTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    // Permission comes first, because a start without screen recording yields a notice and no
    // stream.
    server->permissionMonitor()->setPermissions({true, true});
    // Both channels give the same device name, so the server lists them as one connected phone.
    video = connectAs(ChannelRole::video, "iPhone");
    control = connectAs(ChannelRole::control, "iPhone");
  }
  std::shared_ptr<FakePeerChannel> video;
  std::shared_ptr<FakePeerChannel> control;
};

TEST_F(StreamTest, StartStreamUsesTheActiveDisplayAndMarksThePhoneStreaming) {
  server->setActiveDisplayID(2);
  // These settings name no display, so the session fills in the active one, 2, both for the stream
  // and in the settings it remembers.
  deliver(*video, client::StartStream{streamSettings(1280)});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->started);
  EXPECT_EQ(streams[0]->settings.displayID, 2u);
  EXPECT_EQ(sessionOf(*video)->lastStreamSettings()->displayID, 2u);
  ASSERT_EQ(server->connectedClients().size(), 1u);
  EXPECT_TRUE(server->connectedClients()[0].isStreaming);

  // A display named by the phone becomes the active one.
  deliver(*video, client::StartStream{streamSettings(1280, 1)});
  EXPECT_EQ(server->displayRegistry()->activeDisplayID(), 1u);
}

TEST_F(StreamTest, OnlyTheLatestOfTwoQuickStartsCreatesAStream) {
  // Delivered on the channel itself, so neither start has run when the second arrives. The first
  // is then out of date and is skipped.
  video->deliver(client::StartStream{streamSettings(800)});
  video->deliver(client::StartStream{streamSettings(1600)});
  fake.runtime.runUntilIdle();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->settings.maxWidth, 1600);
  // No updates means 1600 was the width the stream was created with, not a change made to an 800
  // stream.
  EXPECT_TRUE(streams[0]->updates.empty());
}

TEST_F(StreamTest, RunningStreamIsUpdatedInPlaceOrReplacedAfterItStopped) {
  deliver(*video, client::StartStream{streamSettings(800)});
  // Here each start runs before the next one arrives, so the second finds a live stream and
  // changes its settings without creating another.
  deliver(*video, client::StartStream{streamSettings(1000)});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->updates.size(), 1u);
  EXPECT_EQ(streams[0]->settings.maxWidth, 1000);

  // The fake now declines updates as a stopped stream would, which makes the session stop it and
  // create a new one.
  streams[0]->acceptUpdates = false;
  deliver(*video, client::StartStream{streamSettings(1200)});
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->stopped);
  EXPECT_TRUE(streams[1]->started);
  EXPECT_EQ(streams[1]->settings.maxWidth, 1200);
  EXPECT_TRUE(sessionOf(*video)->hasStreamer());
}

// Pairs the way the permission is missing with the notice it earns: not granted asks the user to
// allow it, while a denial reported to the monitor asks for a reset.
struct PermissionCase {
  bool stale;
  std::string_view notice;
};

TEST_F(StreamTest, MissingScreenRecordingGetsTheRightNoticeAndNoStream) {
  // A stream is already running, so the first case also shows that a refused start stops the old
  // stream.
  deliver(*video, client::StartStream{streamSettings(800)});
  ASSERT_EQ(streams.size(), 1u);

  for (const auto& c : {PermissionCase{false, kScreenRecordingAllowNotice},
                        PermissionCase{true, kScreenRecordingResetNotice}}) {
    if (c.stale) {
      server->permissionMonitor()->screenRecordingDenied();
    } else {
      server->permissionMonitor()->setPermissions({true, false});
    }
    // Clears the notice of the previous round, so each case is compared with its own single
    // notice.
    video->clearSent();
    deliver(*video, client::StartStream{streamSettings(800)});
    EXPECT_EQ(video->sentOf<server::Notice>(), std::vector<server::Notice>{{std::string(c.notice)}});
    EXPECT_TRUE(streams[0]->stopped);
    EXPECT_FALSE(sessionOf(*video)->hasStreamer());
    // Still the one stream from before the loop: neither refused start created another.
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_FALSE(server->connectedClients()[0].isStreaming);
  }
}

TEST_F(StreamTest, StreamErrorIsReportedAndStopsTheStream) {
  deliver(*video, client::StartStream{streamSettings(800)});
  streams[0]->emitError({streaming::StreamError::Kind::captureStopped, "display gone", false});
  // The error takes effect once the queue runs; only then are the notice sent and the stream
  // stopped.
  fake.runtime.runUntilIdle();
  EXPECT_EQ(video->sentOf<server::Notice>(),
            std::vector<server::Notice>{{"Screen stream stopped: display gone"}});
  EXPECT_TRUE(streams[0]->stopped);
  EXPECT_FALSE(server->connectedClients()[0].isStreaming);
}

TEST_F(StreamTest, StaleScreenRecordingErrorIsNotToldOnceCaptureWorked) {
  deliver(*video, client::StartStream{streamSettings(800)});
  // A stream that reports its start proves that capture works, and the monitor remembers this for
  // the rest of the launch.
  streams[0]->emitStarted();
  fake.runtime.runUntilIdle();
  ASSERT_TRUE(server->permissionMonitor()->hasVerifiedScreenRecordingThisLaunch());

  // After that proof a denial still stops the stream, but the phone gets no notice about
  // permissions.
  streams[0]->emitError({streaming::StreamError::Kind::permissionDenied, "declined", false});
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(video->sentOf<server::Notice>().empty());
  EXPECT_TRUE(streams[0]->stopped);
}

TEST_F(StreamTest, ErrorOfAReplacedStreamIsIgnored) {
  deliver(*video, client::StartStream{streamSettings(800)});
  streams[0]->acceptUpdates = false;
  auto first = streams[0];
  // The callback is copied while the first stream is current, so the test can still call it after
  // the replacement.
  auto onError = first->callbacks.onError;  // reported by the old stream late
  deliver(*video, client::StartStream{streamSettings(900)});
  ASSERT_EQ(streams.size(), 2u);
  onError({streaming::StreamError::Kind::captureStopped, "late", false});
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(video->sentOf<server::Notice>().empty());
  // The late error must not reach the new stream: it keeps running, and the phone hears nothing.
  EXPECT_FALSE(streams[1]->stopped);
}

TEST_F(StreamTest, PacketsGoToTheChannelAndAlwaysReleaseTheProducer) {
  deliver(*video, client::StartStream{streamSettings(800)});
  auto stream = streams[0];
  // Held packets stay unfinished until the test completes them, which shows that the producer is
  // not released merely because a packet was handed over.
  video->setPacketMode(FakePeerChannel::PacketMode::hold);

  stream->emitPacket(4, base::SharedBuffer::copyOf(std::string_view("frame")));
  stream->emitPacket(4, base::SharedBuffer::copyOf(std::string_view("frame")));
  ASSERT_EQ(video->sentPackets().size(), 2u);
  EXPECT_EQ(video->sentPackets()[0].kind, 4);
  EXPECT_EQ(stream->packetCompletions, 0);
  video->completeHeldPackets(true, 1);
  // The second packet fails to send, yet its producer is released just like the first. Otherwise a
  // failed send would leave it waiting.
  video->completeHeldPackets(false, 1);
  EXPECT_EQ(stream->packetCompletions, 2);

  // Once the session is gone, the producer is released at once.
  auto onPacket = stream->callbacks.onPacket;
  video->triggerClose();
  fake.runtime.runUntilIdle();
  ASSERT_TRUE(server->sessions().size() == 1u);  // only the control session remains
  int released = 0;
  // The queue is not run after this call, so the completion has to be called directly, before
  // onPacket returns.
  onPacket(4, base::SharedBuffer::copyOf(std::string_view("late")), [&] { ++released; });
  EXPECT_EQ(released, 1);
}

TEST_F(StreamTest, ViewportIsClippedToTheDisplayAndTinyOnesIgnored) {
  deliver(*video, client::StartStream{streamSettings(800)});
  auto stream = streams[0];

  // A width of 0.01 is too small, so this message produces no region. That is why five viewport
  // messages give four entries.
  deliver(*video, client::SetViewport{0.2, 0.2, 0.01, 0.5});
  // This spans -0.5 to 0.5 across, and only the part on the display is kept: (0, 0, 0.5, 1).
  deliver(*video, client::SetViewport{-0.5, 0, 1, 1});
  // Negative extents are standardised: (0.8, 0, -0.5, 1) is (0.3, 0, 0.5, 1).
  deliver(*video, client::SetViewport{0.8, 0, -0.5, 1});
  // A negative height is turned round in the same way: y becomes 1 - 0.5 = 0.5 with height 0.5.
  deliver(*video, client::SetViewport{0.5, 1, 0.25, -0.5});
  deliver(*video, client::ClearViewport{});
  deliver(*video, client::RequestKeyframe{});

  ASSERT_EQ(stream->regions.size(), 4u);
  EXPECT_EQ(stream->regions[0], (platform::Rect{0, 0, 0.5, 1}));
  ASSERT_TRUE(stream->regions[1]);
  // 0.8 - 0.5 is not exactly 0.3 in floating point, so x needs a tolerance; the other extents
  // compare exactly.
  EXPECT_NEAR(stream->regions[1]->x, 0.3, 1e-12);
  EXPECT_EQ(stream->regions[1]->width, 0.5);
  EXPECT_EQ(stream->regions[2], (platform::Rect{0.5, 0.5, 0.25, 0.5}));
  // Clearing the viewport is passed on as an absent region, not as a full-size rectangle.
  EXPECT_EQ(stream->regions[3], std::nullopt);
  EXPECT_EQ(stream->keyframeRequests, 1);
}

// --- Teardown --------------------------------------------------------------------

// A packet or stats callback may hold the last reference to a session while
// the server goes away; the session (and the stream it stops on the way out)
// is then finished on the main queue, not on the thread that let it go.
TEST_F(StreamTest, ALastReleaseOnAnotherThreadIsFinishedOnTheMainQueue) {
  deliver(*video, client::StartStream{streamSettings(800)});
  ASSERT_EQ(streams.size(), 1u);
  auto stream = streams[0];
  auto session = sessionOf(*video);
  // With the server gone, the local pointer is what keeps the session alive, so the thread below
  // can make the last release.
  server.reset();
  // The pointer is moved into the thread and reset there. The join ensures the release is over
  // before the next check, so a stream still running means the stop was left to the queue.
  std::thread([held = std::move(session)]() mutable { held.reset(); }).join();
  EXPECT_FALSE(stream->stopped) << "stopped on the releasing thread";
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(stream->stopped);
}

TEST_F(StreamTest, TeardownStopsTheStreamOnceAndMakesPendingStartsStale) {
  deliver(*video, client::StartStream{streamSettings(800)});
  auto session = sessionOf(*video);
  int closes = 0;
  // The server's own handler is kept and called from the counting one, because the server still
  // has to forget the session.
  auto serverOnClose = session->onClose;
  session->onClose = [&] {
    ++closes;
    serverOnClose();
  };

  // A start whose task has not run yet when the channel closes.
  video->deliver(client::StartStream{streamSettings(1600)});
  // The close comes before the queue runs, so the 1600 start finds its session already torn down.
  video->triggerClose();
  fake.runtime.runUntilIdle();
  session->teardown();  // a second teardown does nothing

  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(session->isClosed());
  EXPECT_FALSE(session->hasStreamer());
  EXPECT_FALSE(session->lastStreamSettings());
  EXPECT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->stopped);
  // Together with the stream count, this shows that the pending start neither changed the old
  // stream nor made a new one.
  EXPECT_TRUE(streams[0]->updates.empty());
  // The phone is still listed because its control session is open; only its streaming mark is
  // gone.
  EXPECT_FALSE(server->connectedClients()[0].isStreaming);
}

}  // namespace
}  // namespace corvane::host
