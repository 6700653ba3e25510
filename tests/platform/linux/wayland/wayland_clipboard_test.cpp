// The clipboard of a private headless GNOME Wayland session shared through
// the remote-desktop session, checked against Wayland clients of the session
// (wl-copy and wl-paste): text the helper writes is pasted by them, text they
// copy is what the helper reads, invalid UTF-8 is made valid on the way in.

#include <gtest/gtest.h>

#include <future>

#include "platform/linux/wayland/mutter_remote_desktop.hpp"
#include "platform/linux/wayland/wayland_clipboard.hpp"
#include "wayland_test_session.hpp"

namespace corvane::platform {
namespace {

using testing::WaylandTestSession;

class WaylandClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new WaylandTestSession();
    if (!session_->available()) return;
    remote_ = wayland::MutterRemoteDesktop::create(session_->bus(), session_->displays());
    clipboard_ = wayland::WaylandClipboard::open(remote_, &error_);
    // wl-copy and wl-paste need a keyboard on the seat.
    warmedUp_ = clipboard_ && session_->warmUpInput(*remote_);
  }
  static void TearDownTestSuite() {
    clipboard_.reset();
    remote_.reset();
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_->available()) GTEST_SKIP() << "no headless GNOME session: " << session_->reason();
    if (::access("/usr/bin/wl-copy", X_OK) != 0) GTEST_SKIP() << "install wl-clipboard";
    ASSERT_NE(clipboard_, nullptr) << error_;
    ASSERT_TRUE(warmedUp_) << "the session's seat never had a keyboard";
  }

  static std::optional<std::string> read() {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    clipboard_->readText([promise](std::optional<std::string> text) { promise->set_value(std::move(text)); });
    return promise->get_future().get();
  }

  // Copies with wl-copy (which stays to serve the text) and waits until the
  // helper's session has heard of the new owner.
  static void copyElsewhere(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/wl-copy"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(session_->session().run(argv).has_value()) << session_->session().runErrors();
  }

  static inline WaylandTestSession* session_ = nullptr;
  static inline std::shared_ptr<wayland::MutterRemoteDesktop> remote_;
  static inline std::shared_ptr<wayland::WaylandClipboard> clipboard_;
  static inline std::string error_;
  static inline bool warmedUp_ = false;
};

TEST_F(WaylandClipboardTest, TextTheHelperWritesIsPastedByAWaylandClient) {
  clipboard_->writeText("h\u00e9llo \u20ac from the phone");
  // The offer reaches the compositor on the clipboard's thread; wl-paste
  // sees it once it is there.
  std::optional<std::string> pasted;
  for (int i = 0; i < 50 && pasted != "h\u00e9llo \u20ac from the phone"; ++i) {
    pasted = session_->session().run({"/usr/bin/wl-paste", "--no-newline"});
    if (pasted != "h\u00e9llo \u20ac from the phone") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pasted, "h\u00e9llo \u20ac from the phone");
  // While the helper owns the selection it answers from its own text.
  EXPECT_EQ(read(), "h\u00e9llo \u20ac from the phone");
}

TEST_F(WaylandClipboardTest, TextAnotherClientCopiesIsRead) {
  copyElsewhere({"copied on the desktop \u2713"});
  std::optional<std::string> text;
  for (int i = 0; i < 50 && text != "copied on the desktop \u2713"; ++i) {
    text = read();
    if (text != "copied on the desktop \u2713") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, "copied on the desktop \u2713");
}

TEST_F(WaylandClipboardTest, InvalidUtf8FromAnotherClientIsMadeValid) {
  copyElsewhere({"--type", "text/plain;charset=utf-8", "ok\xff\xfe" "end"});
  std::optional<std::string> text;
  for (int i = 0; i < 50 && !(text && text->rfind("ok", 0) == 0 && text->find("end") != std::string::npos); ++i) {
    text = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("ok", 0), 0u);
  EXPECT_NE(text->find("end"), std::string::npos);
  EXPECT_EQ(text->find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform
