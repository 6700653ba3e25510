// Remote access as a user runs it: corvane-relay on loopback, corvane-helper
// on a private X display with remote access switched on and pointed at that
// relay, and corvane-phone reaching the helper through the relay with only
// the "id" and "k" of the pairing URL. The session must behave as on the
// local network (welcome, pointer, typing) and a recording must decode.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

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
namespace client = protocol::client;
namespace server = protocol::server;
namespace fs = std::filesystem;
using testing::runCommand;

// One relay, one helper and one display are started for the whole suite and kept in static
// members, while each test runs its own phone against them. The suite setup records how far it
// got, and SetUp turns that into a skip or a failure before each test. The relay's printed address
// feeds the helper's arguments, and the helper's pairing URL feeds the phones, so the start order
// is fixed. Tests must leave the shared helper usable for the next one.
std::string relayExecutable() { return std::string(CORVANE_BINARY_DIR) + "/tools/relay/corvane-relay"; }

class RelayE2ETest : public ::testing::Test {
 protected:
  // Nothing is asserted here. A missing program or display sets skipReason_, while a relay or
  // helper that fails to start leaves relayBase_ or url_ empty, which SetUp reports as a failure.
  static void SetUpTestSuite() {
    for (const auto& program : {testing::helperExecutable(), testing::phoneExecutable(), relayExecutable()}) {
      if (::access(program.c_str(), X_OK) != 0) {
        skipReason_ = "build corvane-helper, corvane-phone and corvane-relay first";
        return;
      }
    }
    std::string error;
    // Ownership passes to a raw static pointer, so that TearDownTestSuite decides when the display
    // ends instead of static destruction at exit.
    display_ = platform::x11::VirtualDisplay::start({}, &error).release();
    if (!display_) {
      skipReason_ = "no virtual display: " + error;
      return;
    }
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real one is
    // read from the first output line.
    relay_ = new ChildProcess({relayExecutable(), "--listen", "127.0.0.1:0"});
    const auto listening = relay_->readLine(20s);
    constexpr std::string_view kPrefix = "Relay listening on ";
    if (!listening || listening->rfind(kPrefix, 0) != 0) return;
    relayBase_ = "http://" + listening->substr(kPrefix.size());
    helper_ = new HelperProcess(std::string(), {"DISPLAY=" + display_->name()},
                                {"--remote-access", "on", "--relay-url", relayBase_});
    if (auto url = helper_->waitForPairingURL()) url_ = *url;
  }

  // The order is the reverse of the start: the helper stops while its relay and display still run.
  // Each pointer may be null if the setup returned early.
  static void TearDownTestSuite() {
    // Both services end cleanly, leak checks included.
    if (helper_) {
      EXPECT_EQ(helper_->stop(), 0);
    }
    delete helper_;
    helper_ = nullptr;
    if (relay_) {
      relay_->signal(SIGTERM);
      // A relay still running after 10 s yields no status, which fails this check just as a
      // nonzero one does.
      EXPECT_EQ(relay_->wait(10s), 0) << relay_->drainStderr();
    }
    delete relay_;
    relay_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_FALSE(relayBase_.empty()) << "the relay did not start: " << (relay_ ? relay_->drainStderr() : "");
    ASSERT_FALSE(url_.empty()) << "the helper printed no pairing URL";
  }

  // Waits (on progress, each line within the silence bound) until the helper
  // printed `text`, or finds it among the lines already read.
  static bool helperSaid(const std::string& text) {
    // Reading the pairing URL, or an earlier test, may already have consumed the line, and waiting
    // for it again could then run until the time limit.
    for (const auto& line : helper_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return helper_->waitForLine(text);
  }

  // The default URL is evaluated at each call, so it is the one found by the suite setup and not
  // the empty initial value.
  static std::unique_ptr<ChildProcess> phone(std::vector<std::string> arguments, const std::string& url = url_) {
    std::vector<std::string> argv{testing::phoneExecutable(), "--url", url, "--relay", relayBase_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(std::move(argv));
  }

  // Reads the phone's output until a message of type T arrives; nullopt when
  // the phone stays silent for 15 s or ends.
  template <class T>
  static std::optional<T> waitFor(ChildProcess& phone, std::vector<std::string>* lines = nullptr) {
    // The 15 s limit starts anew with each line, so a slow but talking phone is not cut off.
    // Messages of other types are passed over and cannot be waited for later.
    while (auto line = phone.readLine(15s)) {
      if (lines) lines->push_back(*line);
      auto message = protocol::decodeServerMessage(*line);
      if (message && std::holds_alternative<T>(*message)) return std::get<T>(*message);
    }
    return std::nullopt;
  }

  static void send(ChildProcess& phone, const protocol::ClientMessage& message) {
    auto line = protocol::encodeClientMessage(message);
    ASSERT_TRUE(line);
    ASSERT_TRUE(phone.writeAll(*line + "\n"));
  }

  std::pair<int, int> pointer() const {
    xcb_connection_t* c = xcb_connect(display_->name().c_str(), nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    std::pair<int, int> position{reply ? reply->root_x : -1, reply ? reply->root_y : -1};
    std::free(reply);
    xcb_disconnect(c);
    return position;
  }

  static inline std::string skipReason_;
  static inline platform::x11::VirtualDisplay* display_ = nullptr;
  static inline ChildProcess* relay_ = nullptr;
  static inline HelperProcess* helper_ = nullptr;
  static inline std::string relayBase_;
  static inline std::string url_;
};

TEST_F(RelayE2ETest, TheHelperIsInTheCloudAndItsPairingURLCarriesTheRemoteIdentity) {
  EXPECT_TRUE(helperSaid("Remote access: Cloud Ready"));
  // The leading [?&] keeps a longer parameter name ending in "id" from matching, and the closing
  // group rejects values of more than 16 characters.
  EXPECT_TRUE(std::regex_search(url_, std::regex("[?&]id=[A-Z2-9]{16}(&|$)"))) << url_;
  // 43 characters of URL-safe base64 without padding hold 32 bytes.
  EXPECT_TRUE(std::regex_search(url_, std::regex("[?&]k=[A-Za-z0-9_-]{43}(&|$)"))) << url_;
}

TEST_F(RelayE2ETest, ASessionThroughTheRelayWelcomesMovesThePointerAndTypes) {
  auto recorder = X11EventRecorder::open(display_->name());
  ASSERT_TRUE(recorder);
  auto session = phone({"session", "--name", "Relay Phone", "--linger", "1"});
  std::vector<std::string> lines;
  auto welcome = waitFor<server::Welcome>(*session, &lines);
  ASSERT_TRUE(welcome) << session->drainStderr();
  EXPECT_EQ(welcome->protocolVersion, 4);
  EXPECT_TRUE(welcome->macID.has_value()) << "remote access is on";
  EXPECT_FALSE(welcome->relayKey.has_value()) << "a relayed channel never receives the relay key";
  // The initial state includes a cursor message before inputSources. Reading up to here keeps it
  // from being taken for the answer to PointerTo below.
  ASSERT_TRUE(waitFor<server::InputSources>(*session)) << session->drainStderr();
  EXPECT_TRUE(helperSaid("Connected phones: Relay Phone"));

  send(*session, client::PointerTo{0.25, 0.75});
  auto cursor = waitFor<server::Cursor>(*session);
  ASSERT_TRUE(cursor) << session->drainStderr();
  // A tolerance of 0.01 is about 19 pixels across and 11 down; the exact position is checked
  // through the X server.
  EXPECT_NEAR(cursor->x, 0.25, 0.01);
  EXPECT_NEAR(cursor->y, 0.75, 0.01);
  // 0.25 * 1919 = 479.75 and 0.75 * 1079 = 809.25, both rounded down.
  EXPECT_EQ(pointer(), (std::pair<int, int>{479, 809}));

  send(*session, client::Text{"relay h\xC3\xA9llo"});
  EXPECT_TRUE(recorder->waitForText("relay h\xC3\xA9llo")) << recorder->typedText();

  // Closing its input is how the phone is told to end the session, which must then count as a
  // success.
  session->closeStdin();
  EXPECT_EQ(session->wait(15s), 0) << session->drainStderr();
}

TEST_F(RelayE2ETest, ARecordingThroughTheRelayDecodes) {
  std::string pattern = (fs::temp_directory_path() / "corvane-relay-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const std::string out = pattern + "/stream";
  auto recording = phone({"record", "--codec", "h264", "--max-width", "640", "--seconds", "2", "--out", out});
  // Each line overwrites the one before, so the last line printed, the JSON summary, remains when
  // the phone ends.
  std::string summary;
  while (auto line = recording->readLine(30s)) summary = *line;
  EXPECT_EQ(recording->wait(15s), 0) << recording->drainStderr();
  std::smatch frames;
  ASSERT_TRUE(std::regex_search(summary, frames, std::regex("\"frames\":([0-9]+)"))) << summary;
  EXPECT_GE(std::stoi(frames[1]), 2) << summary;
  EXPECT_NE(summary.find("\"malformedPackets\":0"), std::string::npos) << summary;
  // At this log level ffmpeg prints errors alone, and they are redirected into the captured
  // output, so empty output means that the whole stream decoded.
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "") << "decoder errors";
  const std::string probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width "
                                       "-of default=noprint_wrappers=1 '" + out + "'");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  // The display is wider than the requested maximum, so the picture must have been scaled down to
  // exactly 640.
  EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
  // With an error code, a failed cleanup does not throw and so cannot fail the test.
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

TEST_F(RelayE2ETest, APhoneWithAnotherRelayKeyIsRefused) {
  const std::string stranger =
      std::regex_replace(url_, std::regex("k=[A-Za-z0-9_-]{43}"), "k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  // If the pattern found no key, the URL would come back unchanged and the phone would connect
  // with the valid one.
  ASSERT_NE(stranger, url_);
  auto refused = phone({"session"}, stranger);
  refused->closeStdin();
  // Status 3 means refused by the other side; a URL the phone cannot parse gives 2, so the changed
  // key must still be well formed.
  EXPECT_EQ(refused->wait(20s), 3) << refused->drainStderr();
}

}  // namespace
}  // namespace corvane
