#pragma once

// The clipboard on an X display: the CLIPBOARD selection, UTF-8 text only.
// After writeText() the helper owns the selection and serves the text to
// other clients (TARGETS, UTF8_STRING, text/plain;charset=utf-8) until
// another client takes it over. readText() answers from the helper's own
// text while it owns the selection, and otherwise asks the owner for
// UTF8_STRING (large answers arrive in INCR pieces) and answers on the
// clipboard thread once the text is there, or after a second in which the
// owner sent nothing. Serving and asking run on a thread with its own
// connection and an invisible window; readText() and writeText() may be
// called from any queue and never wait for another client.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pasteboard.hpp"

#include "platform/linux/x11/xcb_event_thread.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class X11Clipboard final : public Pasteboard {
 public:
  // Null when the display cannot be opened.
  static std::shared_ptr<X11Clipboard> open(const std::string& displayName);
  ~X11Clipboard() override;

  void readText(TextCompletion completion) override;
  void writeText(const std::string& text) override;

 private:
  struct Worker;
  X11Clipboard() = default;
  void post(std::function<void(Worker&)> command);

  std::unique_ptr<Worker> worker_;
  std::mutex mutex_;
  std::optional<std::string> ownedText_;  // set while the helper owns the selection
  std::unique_ptr<XcbEventThread> thread_;
};

}  // namespace corvane::platform::x11
