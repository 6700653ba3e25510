#pragma once

// The clipboard of a GNOME Wayland session, shared through the helper's
// remote-desktop session (MutterRemoteDesktop): UTF-8 text only, with the
// same rules as on X11. After writeText() the helper owns the selection and
// hands its text to every client that pastes (the compositor asks for it by
// transfer serial); readText() answers from the helper's own text while it
// owns the selection, and otherwise reads the owner's text through a pipe,
// until the owner closes it or has sent nothing for a second.
//
// readText() and writeText() may be called from any queue and never wait for
// the compositor or another client: everything runs on the clipboard's own
// thread, and completions run there.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pasteboard.hpp"

namespace corvane::platform::wayland {

class MutterRemoteDesktop;

class WaylandClipboard final : public Pasteboard {
 public:
  // Enables the session's clipboard; null when the compositor refused.
  static std::shared_ptr<WaylandClipboard> open(std::shared_ptr<MutterRemoteDesktop> session,
                                                std::string* error = nullptr);
  ~WaylandClipboard() override;

  void readText(TextCompletion completion) override;
  void writeText(const std::string& text) override;

 private:
  explicit WaylandClipboard(std::shared_ptr<MutterRemoteDesktop> session) : session_(std::move(session)) {}
  void post(std::function<void()> task);
  void run();
  void transfer(const std::string& mimeType, std::uint32_t serial);
  std::optional<std::string> readOwner();

  std::shared_ptr<MutterRemoteDesktop> session_;

  std::mutex mutex_;
  std::optional<std::string> ownedText_;   // set while the helper owns the selection
  std::vector<std::string> offeredTypes_;  // what the current owner offers
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::platform::wayland
