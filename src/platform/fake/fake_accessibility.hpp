#pragma once

// Accessibility and window frames for tests: the focused element and the
// window frames are whatever the test sets; the calls are recorded.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/accessibility.hpp"

namespace corvane::platform::fake {

class FakeAccessibility final : public Accessibility {
 public:
  bool trusted = true;
  // The focused element per process; `systemFocus` for the no-process query.
  std::map<std::int32_t, FocusedElement> focus;
  std::optional<FocusedElement> systemFocus;
  std::set<std::int32_t> deadProcesses;

  std::vector<std::int32_t> exposed;                         // exposeTree()
  std::vector<std::optional<std::int32_t>> focusQueries;  // focusedElement()

  bool isTrusted() override { return trusted; }
  void exposeTree(std::int32_t processID) override { exposed.push_back(processID); }
  std::optional<FocusedElement> focusedElement(std::optional<std::int32_t> processID) override {
    focusQueries.push_back(processID);
    if (!processID) return systemFocus;
    auto found = focus.find(*processID);
    if (found == focus.end()) return std::nullopt;
    return found->second;
  }
  bool processExists(std::int32_t processID) override { return !deadProcesses.contains(processID); }
};

class FakeWindowFrames final : public WindowFrames {
 public:
  std::map<std::int32_t, Rect> focused;
  std::map<std::int32_t, Rect> main;
  std::vector<std::int32_t> queries;

  std::optional<Rect> focusedWindowFrame(std::int32_t processID) override {
    queries.push_back(processID);
    auto found = focused.find(processID);
    if (found == focused.end()) return std::nullopt;
    return found->second;
  }
  std::optional<Rect> mainWindowFrame(std::int32_t processID) override {
    auto found = main.find(processID);
    if (found == main.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace corvane::platform::fake
