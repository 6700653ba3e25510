#pragma once

// The host's answers to "may this process post synthetic input?" and "may it
// capture the screen?", plus the repair operations the menu offers. On X11
// there is no privacy database: input is allowed when the XTEST extension is
// usable and capture when the display can be read; the repair operations have
// nothing to reset. The system logic still treats a capture refusal as
// evidence, because the capture service can fail although the check passed.

#include <string>
#include <vector>

namespace corvane::platform {

class Privacy {
 public:
  virtual ~Privacy() = default;

  // Synthetic input can be posted.
  virtual bool accessibilityGranted() = 0;

  // The display can be captured (the preflight check; the capture service may
  // still refuse).
  virtual bool screenCaptureGranted() = 0;

  // How a person grants each of the two on this desktop, in a sentence or
  // two, for the window's help after "Open": there is no settings pane to
  // send them to.
  virtual std::string accessibilityHelp() const = 0;
  virtual std::string screenCaptureHelp() const = 0;

  // Asks the user for the accessibility permission, where the host has such a
  // prompt. Returns what is missing, for the status shown to the user.
  virtual std::string requestAccessibility() = 0;

  // Clears the stored grant of one privacy service ("Accessibility",
  // "ScreenCapture", "PostEvent", "ListenEvent"). Waits until done.
  virtual void resetPermission(const std::string& service) = 0;
};

}  // namespace corvane::platform
