// The X11 input back ends against a private Xvfb: what an ordinary X client
// receives from the event poster, the display layout, the clipboard as other
// clients see it, and keyboard layouts as input sources.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "base/manual_runtime.hpp"
#include "base/utf.hpp"
#include "e2e/x11_event_recorder.hpp"
#include "platform/fake/fake_process_runner.hpp"
#include "platform/linux/x11/virtual_display.hpp"
#include "platform/linux/x11/x11_clipboard.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "platform/linux/x11/x11_event_poster.hpp"
#include "platform/linux/x11/xkb_input_sources.hpp"

namespace corvane::platform::x11 {
namespace {

using testing::X11EventRecorder;
using Kind = X11EventRecorder::Event::Kind;
namespace flags = eventFlags;

// Runs a command line tool against the test display and returns its stdout.
std::string run(const std::string& command) {
  // A tool that fails to start and a tool that prints nothing both give an empty string, and the
  // exit status is dropped. Callers that care compare the output itself.
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // fread returns 0 at end of output or on an error, which ends the loop. Appending by count
    // rather than as a C string keeps any NUL bytes.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// The server is shared by the whole suite, while the recorder, runner and poster are new for each
// test. Whatever a test changes on the server, such as the keyboard layout or the clipboard owner,
// is still there for the next one unless the test puts it back.
class X11InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() hands the display to the static pointer, so TearDownTestSuite has to delete it. A
    // failed start leaves the pointer null, and SetUp turns that into a skip for each test.
    display_ = VirtualDisplay::start({}, &error).release();
    if (!display_) std::fprintf(stderr, "no virtual display: %s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // Both the skip and a fatal assertion return from SetUp at once, and gtest then leaves out the
    // test body, so the bodies can use recorder and poster without null checks.
    if (!display_) GTEST_SKIP() << "Xvfb is not available";
    name = display_->name();
    // The recorder is opened before the poster exists, so it is in place before the first event
    // can be posted.
    recorder = X11EventRecorder::open(name);
    ASSERT_TRUE(recorder);
    // Commands the poster wants to run end up in this runner's launched list, where the lock chord
    // test reads them.
    runner = std::make_shared<fake::FakeProcessRunner>();
    poster = X11EventPoster::open(name, runtime.mainQueue(), runner);
    ASSERT_TRUE(poster);
  }

  // The text field stays empty, so the key code decides what is typed. The codes are macOS virtual
  // key codes: 0 is A, 48 is Tab, 123 is the left arrow.
  void key(std::uint16_t code, std::uint64_t keyFlags = 0) {
    poster->postKey({code, true, keyFlags, {}});
    poster->postKey({code, false, keyFlags, {}});
  }
  // Key code 0 would be the A key by itself, so the text has to win over the code: posting "h"
  // this way must yield h, not a. Press and release carry the same text.
  void type(std::u16string text) {
    poster->postKey({0, true, 0, text});
    poster->postKey({0, false, 0, text});
  }

  // Returns copies in arrival order, and only of what has arrived so far, so call it after a
  // waitFor that covers the events of interest.
  std::vector<X11EventRecorder::Event> only(Kind kind) {
    std::vector<X11EventRecorder::Event> result;
    for (const auto& e : recorder->events())
      if (e.kind == kind) result.push_back(e);
    return result;
  }

  // The shell line prefix that points a tool at the test display.
  std::string env() const { return "DISPLAY=" + name + " "; }

  static inline VirtualDisplay* display_ = nullptr;
  std::string name;
  // Declared before the poster and so destroyed after it, because the poster is given this
  // runtime's main queue.
  base::ManualRuntime runtime;
  std::unique_ptr<X11EventRecorder> recorder;
  std::shared_ptr<fake::FakeProcessRunner> runner;
  std::shared_ptr<X11EventPoster> poster;
};

TEST_F(X11InputTest, PointerMotionAndClicksArriveWhereTheyWerePosted) {
  poster->postMouse({MouseEventType::mouseMoved, {100.7, 200.2}, 0, 0, 0, 0, 0});
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return !events.empty(); }));
  // The fraction is cut off, not rounded: 100.7 becomes 100, where rounding would give 101.
  EXPECT_EQ(recorder->events().back().x, 100);
  EXPECT_EQ(recorder->events().back().y, 200);

  // A button event carries its own location; the pointer goes there first.
  poster->postMouse({MouseEventType::rightMouseDown, {300, 400}, kRightMouseButton, 1, 2, 0, 0});
  poster->postMouse({MouseEventType::rightMouseUp, {300, 400}, kRightMouseButton, 1, 2, 0, 0});
  // back() needs no empty check here because the first motion is still in the list. The drag below
  // clears the list first and therefore does check.
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.back().kind == Kind::buttonRelease; }));
  auto presses = only(Kind::buttonPress);
  ASSERT_EQ(presses.size(), 1u);
  // X numbers the buttons left 1, middle 2, right 3, so the right button must arrive as 3.
  EXPECT_EQ(presses[0].detail, 3u);
  EXPECT_EQ(presses[0].x, 300);
  EXPECT_EQ(presses[0].y, 400);

  // A drag: motion events arrive with the left button held.
  recorder->clear();
  poster->postMouse({MouseEventType::leftMouseDown, {300, 400}, 0, 1, 3, 0, 0});
  poster->postMouse({MouseEventType::leftMouseDragged, {320, 410}, 0, 0, 0, 20, 10});
  poster->postMouse({MouseEventType::leftMouseUp, {320, 410}, 0, 1, 3, 0, 0});
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return !events.empty() && events.back().kind == Kind::buttonRelease; }));
  auto motions = only(Kind::motion);
  ASSERT_FALSE(motions.empty());
  // The state of an X event tells which buttons were down just before it, so a set button 1 bit
  // proves that the press went out ahead of the motion. The last motion is the one to look at,
  // since the press may have moved the pointer first.
  EXPECT_TRUE(motions.back().state & XCB_BUTTON_MASK_1);
  EXPECT_EQ(motions.back().x, 320);
}

TEST_F(X11InputTest, ScrollPixelsBecomeWheelClicksWithTheRemainderCarried) {
  // Returns the X buttons pressed by one scroll: 4 up, 5 down, 6 left, 7 right. The poster keeps
  // its remainder between calls, so the expectations below depend on their order.
  auto wheel = [&](std::int32_t vertical, std::int32_t horizontal) {
    recorder->clear();
    poster->postScroll({vertical, horizontal});
    // A motion marks the end of what this scroll produced.
    poster->postMouse({MouseEventType::mouseMoved, {5, 5}, 0, 0, 0, 0, 0});
    recorder->waitFor([](auto& events) { return !events.empty() && events.back().kind == Kind::motion; });
    std::vector<std::uint32_t> buttons;
    for (const auto& e : only(Kind::buttonPress)) buttons.push_back(e.detail);
    return buttons;
  };
  EXPECT_EQ(wheel(100, 0), (std::vector<std::uint32_t>{4, 4}));  // 40 px a click, 20 left over
  EXPECT_EQ(wheel(30, 0), (std::vector<std::uint32_t>{4}));      // 50: one more, 10 left
  // Had the 10 been kept, -45 would come to -35, short of the 40 for a click, and no button would
  // arrive.
  EXPECT_EQ(wheel(-45, 0), (std::vector<std::uint32_t>{5}));     // direction change drops the 10
  EXPECT_EQ(wheel(0, 80), (std::vector<std::uint32_t>{6, 6}));
  // 80 was exactly two clicks and left nothing over, and 39 is one pixel short of the next.
  EXPECT_EQ(wheel(0, -39), (std::vector<std::uint32_t>{}));
}

// Mixes plain letters, characters missing from the keyboard and bare key codes, because the order
// must survive the switch between these ways of typing.
TEST_F(X11InputTest, TextArrivesIncludingCharactersNoKeyProduces) {
  type(u"h");
  type(u"\u00E9");  // not on a US keyboard
  type(u"llo");
  key(48);          // Tab
  type(u"World");
  key(36);          // Return
  // This character takes two UTF-16 units, posted together in one event, and must come out as a
  // single character.
  type(u"\U0001F600");
  type(u"\u00E9");  // the borrowed key code is reused
  // Return reads back as a carriage return, not a line feed.
  ASSERT_TRUE(recorder->waitForText("h\u00E9llo\tWorld\r\U0001F600\u00E9"))
      << recorder->typedText();

  // The borrowed key codes are given back.
  poster->restoreSpareKeys();
  // A fresh connection asks the server for its current key table, so the check does not lean on
  // anything the poster remembers.
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Both ends of the key code range count, hence the + 1: codes 8 to 255 make 248. X key codes
  // start at 8 or higher, so the count fits in a byte.
  auto* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  ASSERT_TRUE(reply);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  // The length counts keysyms, not keys: the table holds several entries per key code, and a
  // leftover could sit in any of them.
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply); ++i) {
    EXPECT_NE(syms[i], 0x100000u + 0x1F600u);
    EXPECT_NE(syms[i], static_cast<xcb_keysym_t>(XKB_KEY_eacute));
  }
  // The keysyms point into the reply, so it can be freed only after the loop. xcb leaves freeing
  // replies to the caller.
  std::free(reply);
  xcb_disconnect(c);
}

TEST_F(X11InputTest, ShortcutsHoldTheirModifiersAroundTheKey) {
  key(0, flags::kCommand | flags::kShift);  // ⌘⇧A
  // Three keys with a press and a release each make six events.
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.size() >= 6; }));
  std::vector<std::uint32_t> pressed;
  for (const auto& e : only(Kind::keyPress)) pressed.push_back(e.keysym);
  // Command arrives as Control with the default options. The letter is a capital A because Shift
  // is already down when it is pressed.
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_A}));
  // The copy matters: only() returns a temporary vector, and a reference into it would dangle
  // after this line.
  auto a = only(Kind::keyPress).back();
  EXPECT_TRUE(a.state & XCB_MOD_MASK_CONTROL);
  EXPECT_TRUE(a.state & XCB_MOD_MASK_SHIFT);
  // Released in reverse order: the key first, then the modifiers.
  auto releases = only(Kind::keyRelease);
  ASSERT_EQ(releases.size(), 3u);
  // The key code is compared because it names the same key whatever modifiers are down. Which
  // modifier goes up first is left open.
  EXPECT_EQ(releases[0].detail, only(Kind::keyPress)[2].detail);

  // Arrows keep working with their key-class flags.
  recorder->clear();
  key(123, 0xA00000);
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.size() >= 2; }));
  // If these flags were turned into a modifier, that modifier would be the first press instead of
  // Left.
  EXPECT_EQ(only(Kind::keyPress).front().keysym, static_cast<std::uint32_t>(XKB_KEY_Left));
}

TEST_F(X11InputTest, CommandCanMapToSuper) {
  X11EventPosterOptions options;
  options.commandKey = CommandKey::super;
  // A second poster with its own options, so the fixture's poster keeps the default mapping of
  // Command to Control.
  auto superPoster = X11EventPoster::open(name, runtime.mainQueue(), runner, options);
  superPoster->postKey({8, true, flags::kCommand, {}});  // ⌘C
  superPoster->postKey({8, false, flags::kCommand, {}});
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.size() >= 4; }));
  EXPECT_EQ(only(Kind::keyPress).front().keysym, static_cast<std::uint32_t>(XKB_KEY_Super_L));
}

TEST_F(X11InputTest, MacChordsBecomeTheDesktopsConventions) {
  // One Mac chord and the presses it must turn into. Keys of the original chord may vanish:
  // Command with Space gives Super alone, and Command with Shift and 3 gives Print without a
  // modifier.
  struct Case {
    std::uint16_t keyCode;
    std::uint64_t flags;
    std::vector<std::uint32_t> keysyms;  // pressed, in order
  };
  const Case cases[] = {
      {48, flags::kCommand, {XKB_KEY_Alt_L, XKB_KEY_Tab}},
      {49, flags::kCommand, {XKB_KEY_Super_L}},
      {20, flags::kCommand | flags::kShift, {XKB_KEY_Print}},
      {123, flags::kControl | 0xA00000, {XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Left}},
      {124, flags::kControl | 0xA00000, {XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Right}},
      {103, 0x800000, {XKB_KEY_Super_L, XKB_KEY_d}},
      {24, flags::kCommand, {XKB_KEY_Control_L, XKB_KEY_equal}},  // pinch zoom in
  };
  for (const auto& c : cases) {
    recorder->clear();
    key(c.keyCode, c.flags);
    // Waits for a press and a release per expected key, so Control, Alt and Left need six events.
    ASSERT_TRUE(recorder->waitFor([&](auto& events) { return events.size() >= 2 * c.keysyms.size(); }));
    std::vector<std::uint32_t> pressed;
    for (const auto& e : only(Kind::keyPress)) pressed.push_back(e.keysym);
    EXPECT_EQ(pressed, c.keysyms) << c.keyCode;
  }

  // ⌃⌘Q locks the session with the desktop's tool; no key reaches anyone.
  recorder->clear();
  key(12, flags::kControl | flags::kCommand);
  // Read without waiting, so the command must be launched while the key is being posted. The list
  // must hold exactly one entry: the release of the chord may not launch it again.
  EXPECT_EQ(runner->launched, (std::vector<ToolCommand>{{"/usr/bin/loginctl", {"lock-session"}}}));
  // A plain A serves as a marker. Events arrive in order, so a key leaked by the chord would be
  // the first press in the list, and a modifier left down would change the lower case a.
  key(0);
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.size() >= 2; }));
  EXPECT_EQ(only(Kind::keyPress).front().keysym, static_cast<std::uint32_t>(XKB_KEY_a));
}

TEST_F(X11InputTest, MediaKeysArriveAsXf86Keys) {
  poster->postMediaKey({mediaKeyType::kMute, true});
  poster->postMediaKey({mediaKeyType::kMute, false});
  poster->postMediaKey({mediaKeyType::kBrightnessUp, true});
  poster->postMediaKey({mediaKeyType::kBrightnessUp, false});
  ASSERT_TRUE(recorder->waitFor([](auto& events) { return events.size() >= 4; }));
  auto presses = only(Kind::keyPress);
  // The four events must be two presses and two releases, in the order posted: mute, then
  // brightness.
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keysym, static_cast<std::uint32_t>(XKB_KEY_XF86AudioMute));
  EXPECT_EQ(presses[1].keysym, static_cast<std::uint32_t>(XKB_KEY_XF86MonBrightnessUp));
  EXPECT_EQ(only(Kind::keyRelease).size(), 2u);
}

TEST_F(X11InputTest, DisplayLayoutReadsMonitorsAndMovesThePointer) {
  auto layout = X11DisplayLayout::open(name);
  ASSERT_TRUE(layout);
  auto displays = layout->activeDisplays();
  ASSERT_EQ(displays.size(), 1u);
  // The suite starts its server with default options, so this size is the default of
  // VirtualDisplay.
  EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(layout->mainDisplay(), displays[0].id);
  EXPECT_EQ(layout->bounds(displays[0].id), displays[0].bounds);
  // With a single display the next id is unknown, and an unknown id answers with an empty
  // rectangle.
  EXPECT_TRUE(layout->bounds(displays[0].id + 1).isEmpty());

  layout->warpCursor({640.6, 360});
  EXPECT_EQ(layout->cursorPosition(), (Point{640, 360}));
  poster->postMouse({MouseEventType::mouseMoved, {10, 20}, 0, 0, 0, 0, 0});
  // The move travels on the poster's own connection, so the server may answer
  // the layout's query before it has run it.
  auto position = layout->cursorPosition();
  // Gives up after about 10 seconds, 500 rounds of 20 ms. A query without an answer counts as not
  // there yet and is tried again.
  for (int i = 0; i < 500 && position != std::optional<Point>(Point{10, 20}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    position = layout->cursorPosition();
  }
  EXPECT_EQ(position, (std::optional<Point>(Point{10, 20})));
}

// The clipboard's text as the asynchronous read answers it. The answer comes
// when the owner has handed everything over or fell silent, however long a
// large transfer takes on a busy machine.
std::optional<std::string> readNow(X11Clipboard& clipboard) {
  // A promise can't be copied, but a lambda holding a shared pointer to one can. The pointer also
  // keeps the promise alive for as long as the callback exists. The callback must come exactly
  // once, as a second set_value would throw.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  clipboard.readText([promise](std::optional<std::string> text) { promise->set_value(std::move(text)); });
  return answer.get();
}

TEST_F(X11InputTest, ClipboardIsSharedWithOtherClients) {
  auto clipboardOwner = X11Clipboard::open(name);
  ASSERT_TRUE(clipboardOwner);
  // Gives the asynchronous clipboard a blocking readText, so the steps below read in order. It
  // holds a reference, so clipboardOwner has to outlive it.
  struct Reader {
    X11Clipboard& clipboard;
    std::optional<std::string> readText() { return readNow(clipboard); }
    void writeText(const std::string& text) { clipboard.writeText(text); }
  };
  auto clipboard = std::make_unique<Reader>(Reader{*clipboardOwner});
  // Nobody owns the clipboard yet.
  EXPECT_EQ(clipboard->readText(), std::nullopt);

  // Has a two-byte and a four-byte UTF-8 character and a line break, so damage to any of them
  // shows in the comparisons.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x93\x8B\nsecond line";
  clipboard->writeText(text);
  EXPECT_EQ(clipboard->readText(), text);
  // xclip is a separate process and has to ask our window for the data. The timeout turns an owner
  // that does not answer into a mismatch instead of a hang.
  EXPECT_EQ(run(env() + "timeout 10 xclip -o -selection clipboard -t UTF8_STRING"), text);
  EXPECT_NE(run(env() + "timeout 10 xclip -o -selection clipboard -t TARGETS").find("UTF8_STRING"), std::string::npos);

  // Another client takes over; the helper reads its text.
  run("printf 'from xclip \\342\\234\\223' | " + env() + "xclip -i -selection clipboard -t UTF8_STRING >/dev/null 2>&1 &");
  // xclip runs in the background and takes the clipboard a little later, so this polls until our
  // own text is gone.
  for (int i = 0; i < 100 && clipboard->readText() == text; ++i) ::usleep(20000);
  // The octal bytes 342 234 223 given to printf are E2 9C 93 in hex, the UTF-8 form of a check
  // mark.
  EXPECT_EQ(clipboard->readText(), "from xclip \xE2\x9C\x93");

  // A large text comes in INCR pieces.
  run("head -c 3000000 /dev/zero | tr '\\0' 'x' | " + env() + "xclip -i -selection clipboard -t UTF8_STRING >/dev/null 2>&1 &");
  std::optional<std::string> large;
  // The previous text is 14 bytes, so more than 100 means the new owner has answered. The size
  // check below then requires that this one read brought everything.
  for (int i = 0; i < 100; ++i, ::usleep(20000))
    if ((large = clipboard->readText()) && large->size() > 100) break;
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 3000000u);
  EXPECT_EQ(large->find_first_not_of('x'), std::string::npos);

  // An owner with no text.
  run("printf '\\211PNG' | " + env() + "xclip -i -selection clipboard -t image/png >/dev/null 2>&1 &");
  for (int i = 0; i < 100 && clipboard->readText(); ++i) ::usleep(20000);
  // An owner that offers nothing but an image reads the same as a clipboard without an owner.
  EXPECT_EQ(clipboard->readText(), std::nullopt);
}

TEST_F(X11InputTest, KeyboardLayoutsAreInputSourcesWithLanguages) {
  auto sources = XkbInputSources::open(name);
  ASSERT_TRUE(sources);
  run(env() + "setxkbmap -layout us,de,ru 2>/dev/null");
  // The change handler is queued here and runs inside runUntilIdle on the test's own thread, so a
  // plain int is enough for the count.
  base::ManualRuntime local;
  int changes = 0;
  sources->setChangeHandler(local.mainQueue(), [&] { ++changes; });

  auto enabled = sources->enabledSources();
  ASSERT_EQ(enabled.size(), 3u);
  EXPECT_EQ(enabled[0].languages.front(), "en");
  EXPECT_EQ(enabled[1].languages.front(), "de");
  EXPECT_EQ(enabled[2].languages.front(), "ru");
  // Ids are positions in the layout list written as text, so us is 0, de is 1 and ru is 2.
  EXPECT_EQ(sources->currentSource()->id, "0");

  sources->select("2");
  sources->select("9");  // unknown: nothing
  for (int i = 0; i < 100 && changes == 0; ++i) {
    ::usleep(20000);
    local.runUntilIdle();
  }
  // At least one, because a single switch may be reported more than once. The id below shows that
  // the unknown 9 did not replace 2.
  EXPECT_GE(changes, 1);
  EXPECT_EQ(sources->currentSource()->id, "2");

  // Typing follows the selected layout: a Cyrillic letter is on a real key now.
  type(u"\u0436");
  ASSERT_TRUE(recorder->waitForText("\u0436"));
  // The server outlives this test, so the first layout and the plain US keyboard are put back for
  // tests that count on US keys.
  sources->select("0");
  run(env() + "setxkbmap -layout us 2>/dev/null");
}

}  // namespace
}  // namespace corvane::platform::x11
