#pragma once

// Keyboard input sources on an X display: the XKB groups (the layouts of the
// _XKB_RULES_NAMES root property, in order), each with the language codes
// the XKB registry gives its layout and variant (ISO 639-3 turned into the
// two-letter codes phones use). Selecting a source locks its group. Group
// switches and layout changes are watched on a connection and thread of
// their own and reported on the queue the handler was installed with.
// Queries and select() run on the main queue.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_sources.hpp"

#include "platform/linux/x11/xcb_event_thread.hpp"

namespace corvane::platform::x11 {

class XcbConnection;

class XkbInputSources final : public InputSources {
 public:
  // Null when the display cannot be opened or has no XKB.
  static std::shared_ptr<XkbInputSources> open(const std::string& displayName);
  ~XkbInputSources() override;

  std::vector<KeyboardInputSource> enabledSources() override;
  std::optional<KeyboardInputSource> currentSource() override;
  void select(const std::string& id) override;
  void setChangeHandler(base::QueuePtr queue, std::function<void()> onChange) override;

  // The registry's languages of one layout (and variant), as two-letter codes
  // where one exists; exposed for tests.
  std::vector<std::string> languagesOfLayout(const std::string& layout, const std::string& variant);

 private:
  XkbInputSources() = default;
  void watch();
  void stopWatching();
  void loadRegistry();

  std::string displayName_;
  std::unique_ptr<XcbConnection> connection_;  // main queue
  std::uint8_t xkbEventBase_ = 0;

  bool registryLoaded_ = false;
  std::map<std::string, std::vector<std::string>> registry_;  // "layout(variant)" -> languages

  std::mutex handlerMutex_;
  base::QueuePtr handlerQueue_;
  std::function<void()> onChange_;
  std::unique_ptr<XcbConnection> watchConnection_;
  std::unique_ptr<XcbEventThread> watcher_;
  bool changed_ = false;  // watcher thread
};

}  // namespace corvane::platform::x11
