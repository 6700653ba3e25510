#pragma once

// Accessibility: what the text-focus monitor reads about the keyboard focus
// of other applications through the desktop's accessibility interface: the
// focused element of an application, described in the helper's own role
// vocabulary ("AXTextField", "AXTextArea", "AXWebArea", ...), whether it takes
// text, where it is and where its caret is. Each question answers within a
// quarter of a second, also when the application behind it does not, so a
// hung application cannot stall a poll.
//
// Called on the text-focus queue ("pallimo.textfocus"); the back end may run
// the requests on a thread of its own. Real implementation: AT-SPI
// (platform/linux/a11y); fake: platform/fake.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.hpp"

namespace corvane::platform {

// One read of the focused element. Each field answers one question the
// monitor asks, in the global display space (points).
struct FocusedElement {
  // The role in the helper's vocabulary; absent when it cannot be read.
  std::optional<std::string> role;
  // The element says whether it can be edited; absent when it says nothing.
  std::optional<bool> editable;
  // An element around it can be edited (a paragraph inside an editable
  // document).
  bool editableAncestor = false;
  // The element keeps an insertion point (it exposes text editing).
  bool insertionPoint = false;
  // The element's text selection can be set by the user.
  bool selectionSettable = false;
  // The element's value can be set and it reads a selected text.
  bool valueSettableWithSelectedText = false;
  // The element's frame.
  std::optional<Rect> frame;
  // The bounds the element reports for its caret (its current selection),
  // unchecked: it may be empty or nonsense.
  std::optional<Rect> caretBounds;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The helper may read other applications' accessibility: on Linux, the
  // accessibility bus answers.
  virtual bool isTrusted() = 0;

  // Asks the application to expose its full accessibility tree (toolkits that
  // build it only for assistive technology). Called once per process.
  virtual void exposeTree(std::int32_t processID) = 0;

  // The focused element of the application `processID`; with no process, of
  // the desktop as a whole. Absent when nothing is focused or nothing answered.
  virtual std::optional<FocusedElement> focusedElement(std::optional<std::int32_t> processID) = 0;

  // The process still exists.
  virtual bool processExists(std::int32_t processID) = 0;
};

// The window manager's view of an application's windows.
class WindowFrames {
 public:
  virtual ~WindowFrames() = default;

  // Frames of the application's focused window, then of its main window (the
  // most recently active one), in the global display space; either may be
  // absent. Called on the text-focus queue.
  virtual std::optional<Rect> focusedWindowFrame(std::int32_t processID) = 0;
  virtual std::optional<Rect> mainWindowFrame(std::int32_t processID) = 0;
};

}  // namespace corvane::platform
