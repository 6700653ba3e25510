// Input as a user sees it: corvane-helper on a private X display, driven by
// corvane-phone session; an ordinary X client (the recorder) and xclip
// report what arrived.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include "helper_process.hpp"
#include "platform/linux/x11/virtual_display.hpp"
#include "protocol/json_codec.hpp"
#include "x11_event_recorder.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperProcess;
using testing::X11EventRecorder;
using Kind = X11EventRecorder::Event::Kind;
namespace client = protocol::client;
namespace server = protocol::server;

// Each test writes client messages as JSON lines to a phone process, which passes them to a helper
// acting on a private X display. The outcome is then checked from two sides: the server messages
// the phone prints, and what separate X clients observe. SetUp starts display, recorder, helper
// and phone in that order, since the later ones need the display's name or the pairing URL.
// Waiting for one server message discards those before it, so a test must wait in the order of
// arrival.
class InputE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    }
    std::string error;
    display = platform::x11::VirtualDisplay::start({}, &error);
    if (!display) GTEST_SKIP() << "no virtual display: " << error;
    recorder = X11EventRecorder::open(display->name());
    // A machine that lacks the programs or a display skips the test; from here on a failed start
    // counts as a failure.
    ASSERT_TRUE(recorder);
    helper = std::make_unique<HelperProcess>(std::string(), std::vector<std::string>{"DISPLAY=" + display->name()});
    const auto url = helper->waitForPairingURL();
    ASSERT_TRUE(url) << "helper printed no pairing URL";
    phone = testing::startPhone(*url, {"session", "--name", "Input E2E", "--linger", "1"});
    // The initial state ends with inputSources (no front app here).
    ASSERT_TRUE(waitFor<server::InputSources>()) << phone->drainStderr();
  }

  // gtest calls this after a skipped or failed SetUp too, so either pointer may still be null. The
  // phone is told to end first, through its closed input, and then the helper must exit with
  // status 0.
  void TearDown() override {
    if (phone) {
      phone->closeStdin();
      phone->wait(10s);
    }
    if (helper) {
      EXPECT_EQ(helper->stop(), 0);
    }
  }

  void send(const protocol::ClientMessage& message) {
    auto line = protocol::encodeClientMessage(message);
    ASSERT_TRUE(line);
    ASSERT_TRUE(phone->writeAll(*line + "\n"));
  }

  // Reads the phone's output until a message of type T arrives.
  template <class T>
  std::optional<T> waitFor(std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole wait: each read gets just the time left, so a stream of other
    // messages cannot extend it. Lines of another type, or that do not decode, are consumed and
    // lost to later calls.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = phone->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      auto message = protocol::decodeServerMessage(*line);
      if (message && std::holds_alternative<T>(*message)) return std::get<T>(*message);
    }
    return std::nullopt;
  }

  // Where the X server has the pointer.
  std::pair<int, int> pointer() {
    // A fresh connection asks the X server itself, so the answer does not rest on what the helper
    // reports.
    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    // Without a reply the result is (-1, -1), which matches no position the test expects.
    std::pair<int, int> position{reply ? reply->root_x : -1, reply ? reply->root_y : -1};
    std::free(reply);
    xcb_disconnect(c);
    return position;
  }

  std::vector<X11EventRecorder::Event> only(Kind kind) {
    std::vector<X11EventRecorder::Event> result;
    for (const auto& e : recorder->events())
      if (e.kind == kind) result.push_back(e);
    return result;
  }

  std::string xclipOutput() {
    std::string output;
    // The time limit keeps a selection owner that never answers from hanging the test; a failed
    // paste then shows up as missing text.
    const std::string command = "DISPLAY=" + display->name() + " timeout 10 xclip -o -selection clipboard 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      ::pclose(pipe);
    }
    return output;
  }

  // Members are destroyed in reverse order, so the phone, helper and recorder go before the
  // display they depend on.
  std::unique_ptr<platform::x11::VirtualDisplay> display;
  std::unique_ptr<X11EventRecorder> recorder;
  std::unique_ptr<HelperProcess> helper;
  std::unique_ptr<ChildProcess> phone;
};

TEST_F(InputE2ETest, PointerMovesClicksDragsAndScrolls) {
  // Absolute: the middle of the 1920 x 1080 display.
  send(client::PointerTo{0.5, 0.5});
  // SetUp has already read past the cursor message of the initial state, so this one answers the
  // PointerTo.
  auto cursor = waitFor<server::Cursor>();
  ASSERT_TRUE(cursor);
  // Half of the last pixel indexes, 1919 and 1079, is 959.5 and 539.5, rounded down here.
  EXPECT_EQ(pointer(), (std::pair<int, int>{959, 539}));
  EXPECT_NEAR(cursor->x, 0.5, 1.0 / 1920);
  EXPECT_NEAR(cursor->y, 0.5, 1.0 / 1080);

  // Relative, and the reply says where it went (replies are at most one per
  // 16 ms, so let that pass first).
  ::usleep(50000);
  send(client::PointerMove{100, -50});
  cursor = waitFor<server::Cursor>();
  ASSERT_TRUE(cursor);
  // 959 + 100 = 1059 and 539 - 50 = 489: a negative y moves up.
  EXPECT_EQ(pointer(), (std::pair<int, int>{1059, 489}));
  EXPECT_NEAR(cursor->x * 1920, 1059.5, 1.0);
  EXPECT_NEAR(cursor->y * 1080, 489.5, 1.0);

  // A double click: two clicks at the pointer.
  recorder->clear();
  send(client::Click{protocol::MouseButton::left, 2});
  // Each click ends with a release, so after the second release both presses have been recorded
  // and can be counted.
  ASSERT_TRUE(recorder->waitFor([](auto& events) {
    int releases = 0;
    for (const auto& e : events) releases += e.kind == Kind::buttonRelease;
    return releases == 2;
  }));
  auto presses = only(Kind::buttonPress);
  ASSERT_EQ(presses.size(), 2u);
  for (const auto& p : presses) {
    EXPECT_EQ(p.detail, 1u);
    EXPECT_EQ(p.x, 1059);
    EXPECT_EQ(p.y, 489);
  }

  // A drag: press, motions with the button held, release.
  recorder->clear();
  send(client::MouseButton{protocol::MouseButton::left, true});
  for (int i = 0; i < 3; ++i) send(client::PointerMove{20, 10});
  send(client::MouseButton{protocol::MouseButton::left, false});
  ASSERT_TRUE(recorder->waitFor([](auto& events) {
    return !events.empty() && events.back().kind == Kind::buttonRelease;
  }));
  auto events = recorder->events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().kind, Kind::buttonPress);
  int heldMotions = 0;
  // The state mask of an X motion event shows the buttons held at that moment, which tells a real
  // drag from plain moves between two clicks.
  for (const auto& e : events)
    if (e.kind == Kind::motion && (e.state & XCB_BUTTON_MASK_1)) ++heldMotions;
  EXPECT_EQ(heldMotions, 3);
  // Three moves of (20, 10) from (1059, 489) end at (1119, 519), where the button must be let go.
  EXPECT_EQ(events.back().x, 1119);
  EXPECT_EQ(events.back().y, 519);

  // Scrolling down by 120 pixels: three wheel clicks down.
  recorder->clear();
  send(client::Scroll{0, -120});
  // X reports a wheel click as a press and release of a button, 5 for down; 120 pixels in three
  // clicks makes 40 pixels each.
  ASSERT_TRUE(recorder->waitFor([](auto& all) {
    int releases = 0;
    for (const auto& e : all) releases += e.kind == Kind::buttonRelease;
    return releases == 3;
  }));
  for (const auto& p : only(Kind::buttonPress)) EXPECT_EQ(p.detail, 5u);
}

TEST_F(InputE2ETest, TextArrivesAsTyped) {
  send(client::Text{"h\xC3\xA9llo\tWorld\n\xF0\x9F\x98\x80"});
  // The newline is expected back as a carriage return, the character the Return key produces; the
  // accented letter and the emoji must arrive unchanged.
  EXPECT_TRUE(recorder->waitForText("h\xC3\xA9llo\tWorld\r\xF0\x9F\x98\x80")) << recorder->typedText();
}

TEST_F(InputE2ETest, ClipboardRoundTripsAndOtherClientsSeeIt) {
  const std::string text = "Clip \xE2\x9C\x93 board";
  send(client::SetClipboard{text});
  send(client::RequestClipboard{});
  auto reply = waitFor<server::Clipboard>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, text);
  // The reply above could come from the helper's own memory; a paste by another X client proves
  // that the selection is really served.
  EXPECT_EQ(xclipOutput(), text);
}

}  // namespace
}  // namespace corvane
