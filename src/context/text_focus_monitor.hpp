#pragma once

// TextFocusMonitor: keeps the phone informed about text entry on this
// computer. It polls the accessibility interface for the focused element of
// the front application, decides whether that element takes text, places its
// caret and the front window as fractions of the streamed display, and
// reports a TextFocusInfo whenever the picture changes noticeably. It counts
// taps too: a phone click that lands in the focused text element raises
// tapSequence and is always reported. Beside that it keeps a one-line status
// for the helper's window.
//
// One monitor, made and started by the server. start, noteClick, tick and
// every callback run on the main queue; the accessibility work and all of
// the monitor's poll state live on its own serial queue
// ("pallimo.textfocus"), so a slow application never holds the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "platform/accessibility.hpp"
#include "platform/display_layout.hpp"
#include "platform/geometry.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class ApplicationWorkspace;
}

namespace corvane::context {

inline constexpr double kTextFocusFirstPoll = 0.5;
inline constexpr double kTextFocusPollInterval = 0.35;
inline constexpr double kTextFocusPollLeeway = 0.08;
// Extra polls after a phone click, so a tap is seen while the focus settles.
inline constexpr double kClickPollDelays[] = {0.15, 0.5};
// A click waits this long for a text element to land in.
inline constexpr double kPendingClickLifetime = 0.9;
// A click this close outside the element still counts as a tap into it.
inline constexpr double kTapMargin = 8;
// A caret further than this outside its element is nonsense.
inline constexpr double kCaretFrameSlack = 6;
// Without a caret, a tall text area shows its bottom edge this high.
inline constexpr double kFallbackCaretHeight = 80;
// Windows this small or smaller are not application windows.
inline constexpr double kMinimumFocusWindowSide = 40;
inline constexpr std::size_t kEnhancedProcessLimit = 128;

inline constexpr std::string_view kTextFocusIdle = "Idle";
inline constexpr std::string_view kTextFocusNeedsPermission = "Needs Accessibility permission";

// The roles that take text unless they say they cannot be edited.
bool isTextRole(std::string_view role);

// Decides whether a focused element takes text, in the monitor's order.
bool isTextInput(const platform::FocusedElement& element);

// The caret of a text element: its reported bounds when they make sense,
// else a band of its frame; absent when neither exists.
std::optional<platform::Rect> caretRect(const platform::FocusedElement& element);

// True when `next` differs enough from `previous` to be worth a report.
bool isSignificantChange(const protocol::TextFocusInfo& next, const protocol::TextFocusInfo& previous);

class TextFocusMonitor : public std::enable_shared_from_this<TextFocusMonitor> {
 public:
  struct Services {
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::WindowFrames> windowFrames;
    std::shared_ptr<platform::ApplicationWorkspace> applications;
    std::shared_ptr<platform::DisplayLayout> displayLayout;
  };

  static std::shared_ptr<TextFocusMonitor> create(base::Runtime& runtime, Services services);
  ~TextFocusMonitor();

  // Main queue, with every reported change.
  std::function<void(const protocol::TextFocusInfo&)> onChange;
  // Asked on every tick whether anybody wants text-focus data.
  std::function<bool()> isNeeded = [] { return false; };
  // The display the fractions are relative to; the main display when unset.
  std::function<platform::DisplayId()> displayID;
  // Main queue, when the status line changes.
  std::function<void(const std::string&)> onStatus;

  // Starts the polling timer (once).
  void start();
  // A phone click was posted: remembers where the pointer is and polls twice
  // soon after.
  void noteClick();
  // One poll: gathers on the main queue what only it may ask, then polls on
  // the monitor's queue.
  void tick();

 private:
  struct PollInput {
    bool needed = false;
    platform::Rect display;
    std::optional<std::int32_t> processID;
    std::string name;
    bool isSelf = false;
  };
  struct PendingClick {
    platform::Point point;
    double time = 0;
  };

  TextFocusMonitor(base::Runtime& runtime, Services services);
  void poll(const PollInput& input);
  std::optional<platform::FocusedElement> focusedElement(std::optional<std::int32_t> processID, bool isSelf);
  std::optional<platform::Rect> focusedWindowFrame(std::int32_t processID);

  base::Runtime& runtime_;
  const Services services_;
  const base::QueuePtr mainQueue_;
  const base::QueuePtr queue_;
  const std::int32_t ownProcessID_;
  base::TimerHandle timer_;

  // Monitor queue only.
  std::string lastStatus_;
  protocol::TextFocusInfo current_;
  std::set<std::int32_t> enhancedPIDs_;
  std::optional<PendingClick> pendingClick_;
  std::int64_t tapSequence_ = 0;
};

}  // namespace corvane::context
