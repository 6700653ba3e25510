#pragma once

// The text-focus monitor's view of other applications on Linux: AT-SPI, the
// desktop's accessibility bus. A thread of its own runs a GLib main context
// with libatspi on it: it follows focus events ("object:state-changed:
// focused"), and every question from the monitor is answered there, each
// D-Bus call limited to a quarter of a second (atspi_set_timeout), so an
// application that does not answer costs at most that and leaves its piece
// absent. The monitor's queue waits for the answer.
//
// Roles are translated into the helper's own vocabulary in one table
// (atspi_accessibility.cpp). "Trusted" means the accessibility bus answers.
// exposeTree turns on the session's assistive-technology switch
// (org.a11y.Status IsEnabled), which GTK, Qt, Firefox and Chromium read to
// build their accessibility trees; there is no per-process switch.
//
// libatspi is process-wide: make one of these per process.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/accessibility.hpp"

namespace corvane::platform::a11y {

class AtspiAccessibility final : public Accessibility {
 public:
  // Starts the AT-SPI thread; the connection to the bus is made there and
  // retried by each question while the bus does not answer.
  static std::shared_ptr<AtspiAccessibility> start();
  ~AtspiAccessibility() override;

  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  bool isTrusted() override;
  void exposeTree(std::int32_t processID) override;
  std::optional<FocusedElement> focusedElement(std::optional<std::int32_t> processID) override;
  bool processExists(std::int32_t processID) override;

  struct Impl;

 private:
  AtspiAccessibility();
  std::shared_ptr<Impl> impl_;
};

// The helper's name for an AT-SPI role (ATSPI_ROLE_*), given whether a combo
// box holds an entry and whether a text is single-line; the AT-SPI role name
// for roles the table lacks.
std::string roleName(int atspiRole, bool comboBoxWithEntry, bool singleLine);

}  // namespace corvane::platform::a11y
