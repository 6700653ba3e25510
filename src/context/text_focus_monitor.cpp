/*
 * Polls the focused element in two stages and reports what the phone needs to know about it.
 * tick() collects the display, front application and demand on the main queue, then hands them by
 * value to poll() on the monitor's queue. poll() classifies the element, converts caret and window
 * to display fractions, matches any pending click, and posts changes back to the main queue.
 * noteClick() feeds the same path: it queues the click first and then schedules extra ticks.
 * Callbacks hold the monitor weakly, so queued work does not keep it alive.
 */
#include "context/text_focus_monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "platform/application_workspace.hpp"

namespace corvane::context {
namespace {

using platform::Rect;

constexpr std::array<std::string_view, 5> kTextRoles{"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField",
                                                     "AXWebArea"};

Rect grown(const Rect& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Written so that NaN never intersects.
bool intersects(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

// Rectangles that do not overlap give zero width or height rather than a negative size.
Rect intersection(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.minX(), b.minX());
  const double y0 = std::max(a.minY(), b.minY());
  const double x1 = std::min(a.maxX(), b.maxX());
  const double y1 = std::min(a.maxY(), b.maxY());
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

bool differs(double a, double b, double threshold) { return std::fabs(a - b) > threshold; }

}  // namespace

bool isTextRole(std::string_view role) { return std::ranges::find(kTextRoles, role) != kTextRoles.end(); }

bool isTextInput(const platform::FocusedElement& element) {
  // This must come before the role list, which also contains AXWebArea: a web area counts only
  // when it says it is editable, whereas for the other listed roles an unknown answer is enough.
  if (element.role == "AXWebArea") return element.editable == true;
  if (element.role && isTextRole(*element.role)) return element.editable != false;
  if (element.editable == true) return true;
  // For an element of another role, one of these hints suffices, even when the element reports
  // itself as not editable.
  return element.editableAncestor || element.insertionPoint || element.selectionSettable ||
         element.valueSettableWithSelectedText;
}

std::optional<Rect> caretRect(const platform::FocusedElement& element) {
  const std::optional<Rect>& frame = element.frame;
  if (const auto& r = element.caretBounds; r && (r->height > 0 || r->width > 0)) {
    // An insertion point may be reported with no width; widening it to at least 1 by 1 gives it an
    // area, so 0 by 16 becomes 1 by 16.
    const Rect caret{r->x, r->y, std::max(r->width, 1.0), std::max(r->height, 1.0)};
    if (!frame) return caret;
    // Some applications report nonsense bounds; those give way to the frame.
    if (grown(*frame, kCaretFrameSlack).contains({caret.midX(), caret.midY()})) return caret;
  }
  if (frame && frame->height > 0) {
    // A frame at y 100 and 300 high gives a band 80 high at y 320, along its bottom edge. A frame
    // 24 high is used whole.
    const double h = std::min(frame->height, kFallbackCaretHeight);
    const double y = frame->height > kFallbackCaretHeight ? frame->maxY() - h : frame->minY();
    return Rect{frame->minX(), y, frame->width, h};
  }
  return std::nullopt;
}

// Ignores small jitter, measured in fractions of the display. tapSequence is not compared, so
// poll() has to report taps separately.
bool isSignificantChange(const protocol::TextFocusInfo& next, const protocol::TextFocusInfo& previous) {
  if (next.editing != previous.editing) return true;

  auto hasWindow = [](const protocol::TextFocusInfo& i) {
    return i.windowX && i.windowY && i.windowWidth && i.windowHeight;
  };
  if (hasWindow(next) != hasWindow(previous)) return true;
  if (hasWindow(next)) {
    // Comparing centres and sizes catches both moves and resizes: a width going from 0.50 to 0.505
    // is ignored, one going to 0.52 is reported.
    const double nx = *next.windowX + *next.windowWidth / 2, ny = *next.windowY + *next.windowHeight / 2;
    const double px = *previous.windowX + *previous.windowWidth / 2,
                 py = *previous.windowY + *previous.windowHeight / 2;
    if (differs(nx, px, 0.01) || differs(ny, py, 0.01) || differs(*next.windowWidth, *previous.windowWidth, 0.01) ||
        differs(*next.windowHeight, *previous.windowHeight, 0.01)) {
      return true;
    }
  }

  auto hasCaret = [](const protocol::TextFocusInfo& i) { return i.caretX && i.caretY; };
  if (hasCaret(next) != hasCaret(previous)) return true;
  if (hasCaret(next)) {
    const double nTop = *next.caretY, pTop = *previous.caretY;
    // A missing height counts as zero, which makes bottom and top coincide. Comparing both edges
    // also catches a caret that grows while its top stays put.
    const double nBottom = nTop + next.caretHeight.value_or(0), pBottom = pTop + previous.caretHeight.value_or(0);
    if (differs(nTop, pTop, 0.005) || differs(nBottom, pBottom, 0.005) || differs(*next.caretX, *previous.caretX, 0.01)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<TextFocusMonitor> TextFocusMonitor::create(base::Runtime& runtime, Services services) {
  return std::shared_ptr<TextFocusMonitor>(new TextFocusMonitor(runtime, std::move(services)));
}

// The runtime is kept by reference and its clock is read in later polls, so it must outlive the
// monitor.
TextFocusMonitor::TextFocusMonitor(base::Runtime& runtime, Services services)
    : runtime_(runtime),
      services_(std::move(services)),
      mainQueue_(runtime.mainQueue()),
      queue_(runtime.makeQueue("pallimo.textfocus")),
      ownProcessID_(static_cast<std::int32_t>(::getpid())) {}

TextFocusMonitor::~TextFocusMonitor() { timer_.cancel(); }

void TextFocusMonitor::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (timer_) return;
  timer_ = mainQueue_->scheduleRepeating(kTextFocusFirstPoll, kTextFocusPollInterval, kTextFocusPollLeeway,
                                         base::weakCallback(weak_from_this(), [](TextFocusMonitor& self) {
                                           self.tick();
                                         }));
}

void TextFocusMonitor::noteClick() {
  CORVANE_ASSERT_ON(mainQueue_);
  std::optional<platform::Point> point;
  if (services_.displayLayout) point = services_.displayLayout->cursorPosition();
  // pendingClick_ belongs to the monitor's queue, so the position is read here and stored there. A
  // newer click replaces one still waiting.
  queue_->async(base::weakCallback(weak_from_this(), [point](TextFocusMonitor& self) {
    if (point) self.pendingClick_ = PendingClick{*point, self.runtime_.clock().uptime()};
  }));
  for (double delay : kClickPollDelays) {
    mainQueue_->asyncAfter(delay, base::weakCallback(weak_from_this(), [](TextFocusMonitor& self) { self.tick(); }));
  }
}

void TextFocusMonitor::tick() {
  CORVANE_ASSERT_ON(mainQueue_);
  PollInput input;
  input.needed = isNeeded && isNeeded();
  if (const auto& layout = services_.displayLayout) {
    const platform::DisplayId display = displayID ? displayID() : layout->mainDisplay();
    input.display = layout->bounds(display);
  }
  std::optional<platform::RunningApplicationInfo> front;
  if (services_.applications) front = services_.applications->frontmostApplication();
  // Without a valid process ID the field stays empty, which also makes isSelf false.
  if (front && front->processID > 0) input.processID = front->processID;
  input.name = front && !front->name.empty() ? front->name : "?";
  input.isSelf = input.processID == ownProcessID_;
  queue_->async(base::weakCallback(weak_from_this(), [input](TextFocusMonitor& self) { self.poll(input); }));
}

void TextFocusMonitor::poll(const PollInput& input) {
  CORVANE_ASSERT_ON(queue_);
  const auto& accessibility = services_.accessibility;
  protocol::TextFocusInfo info;
  bool tapped = false;
  const double now = runtime_.clock().uptime();
  // Expiry comes before matching, so an old click cannot count as a tap in an element that gains
  // focus much later.
  if (pendingClick_ && now - pendingClick_->time > kPendingClickLifetime) pendingClick_.reset();
  // Pruning starts only above the limit and drops only processes that have exited, so the set may
  // stay larger while they all live. A dropped ID that is reused gets its tree exposed anew.
  if (enhancedPIDs_.size() > kEnhancedProcessLimit && accessibility) {
    std::erase_if(enhancedPIDs_, [&](std::int32_t pid) { return !accessibility->processExists(pid); });
  }

  std::string status;
  // With no demand, the report falls back to defaults plus the tap count. If the last report had
  // editing on, this difference is sent once and later idle polls stay quiet.
  if (!input.needed) {
    info.tapSequence = tapSequence_;
    status = kTextFocusIdle;
  } else {
    const Rect& display = input.display;
    const bool displayUsable = display.width > 0 && display.height > 0;
    const bool trusted = accessibility && accessibility->isTrusted();
    std::optional<platform::FocusedElement> element;
    if (trusted) {
      element = focusedElement(input.processID, input.isSelf);
      if (element && isTextInput(*element)) {
        info.editing = true;
        // The click is consumed by its first match, so it raises the count once. With the margin
        // of 8, an element starting at x 100 accepts clicks from about x 92.
        if (pendingClick_ && element->frame &&
            grown(*element->frame, kTapMargin).contains(pendingClick_->point)) {
          pendingClick_.reset();
          ++tapSequence_;
          tapped = true;
        }
        if (auto caret = caretRect(*element); caret && displayUsable && intersects(display, *caret)) {
          // The caret is not clipped: the phone may scroll to a caret that
          // lies partly off the display.
          info.caretX = (caret->minX() - display.minX()) / display.width;
          info.caretY = (caret->minY() - display.minY()) / display.height;
          info.caretWidth = caret->width / display.width;
          info.caretHeight = caret->height / display.height;
        }
      }
    }
    // Set after the click matching above, so a tap found in this poll is already included.
    info.tapSequence = tapSequence_;
    if (trusted && input.processID && !input.isSelf) {
      if (auto window = focusedWindowFrame(*input.processID);
          window && displayUsable && intersects(display, *window)) {
        // Unlike the caret, the window is clipped: one spanning x -200 to 600 on a 1600 wide
        // display at 0 gives windowX 0 and windowWidth 0.375.
        const Rect w = intersection(*window, display);
        info.windowX = (w.minX() - display.minX()) / display.width;
        info.windowY = (w.minY() - display.minY()) / display.height;
        info.windowWidth = w.width / display.width;
        info.windowHeight = w.height / display.height;
      }
    }
    const std::string role = element && element->role ? *element->role : "nothing";
    if (!trusted) {
      status = kTextFocusNeedsPermission;
    } else if (info.editing) {
      status = input.name + ": text field (" + role + ")";
      if (!info.caretX || !info.caretY) status += ", no caret";
    } else {
      status = input.name + ": no text field (" + role + ")";
    }
  }

  // While the helper itself is in front the line keeps what it said.
  if (!input.isSelf && status != lastStatus_) {
    lastStatus_ = status;
    mainQueue_->async(base::weakCallback(weak_from_this(), [status](TextFocusMonitor& self) {
      if (self.onStatus) self.onStatus(status);
    }));
  }

  // current_ holds the last report, not the last poll, so slow drift adds up: a caret top moving
  // 0.500, 0.504, 0.508 is reported at the third value.
  if (!tapped && !isSignificantChange(info, current_)) return;
  current_ = info;
  mainQueue_->async(base::weakCallback(weak_from_this(), [info](TextFocusMonitor& self) {
    if (self.onChange) self.onChange(info);
  }));
}

// The caller must have checked that the accessibility service exists, since it is dereferenced at
// once.
std::optional<platform::FocusedElement> TextFocusMonitor::focusedElement(std::optional<std::int32_t> processID,
                                                                         bool isSelf) {
  auto& accessibility = *services_.accessibility;
  if (processID && !isSelf) {
    // insert() reports whether the ID is new, so exposeTree runs once for each remembered process
    // rather than on every poll.
    if (enhancedPIDs_.insert(*processID).second) accessibility.exposeTree(*processID);
    if (auto element = accessibility.focusedElement(processID)) return element;
  }
  // Reached for the helper itself, for an unknown process, or when the process gave no element;
  // the query then names no process.
  return accessibility.focusedElement(std::nullopt);
}

std::optional<platform::Rect> TextFocusMonitor::focusedWindowFrame(std::int32_t processID) {
  const auto& frames = services_.windowFrames;
  if (!frames) return std::nullopt;
  auto usable = [](const std::optional<Rect>& r) {
    return r && r->width > kMinimumFocusWindowSide && r->height > kMinimumFocusWindowSide;
  };
  // The main window is the fallback when the focused one is absent or too small, such as a 30 high
  // panel. Both sides must exceed the minimum.
  if (auto focused = frames->focusedWindowFrame(processID); usable(focused)) return focused;
  if (auto main = frames->mainWindowFrame(processID); usable(main)) return main;
  return std::nullopt;
}

}  // namespace corvane::context
