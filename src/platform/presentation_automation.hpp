#pragma once

// PresentationAutomation: drives the desktop's presentation application from
// outside, the way a user's automation script would: each request runs one
// script in a child process (argv only, never a shell, a time limit) and
// hands back what it printed. The scripts step the slide show (or the front
// document's current slide, bounded by the first and last slide, when the
// show is not playing), start it from the current slide, stop it, and read the
// state as one line:
//
//   "NODOC"                                          no document is open
//   playing §§ slide §§ count §§ document name §§ notes
//
// with "true"/"false" for playing and decimal slide numbers. Blocks the
// calling queue ("pallimo.presenter"), never the main queue. Real
// implementation: LibreOffice Impress over UNO (platform/linux/desktop);
// fake: platform/fake.

#include <optional>
#include <string>

namespace corvane::platform {

enum class PresentationScript { next, previous, start, stop, queryState };

struct PresentationScriptResult {
  // The script's standard output, trimmed; absent when it failed.
  std::optional<std::string> output;
  // The application refused to be automated (or cannot be reached until the
  // user allows it).
  bool denied = false;
  friend bool operator==(const PresentationScriptResult&, const PresentationScriptResult&) = default;
};

class PresentationAutomation {
 public:
  virtual ~PresentationAutomation() = default;

  // True when `bundleID` (a desktop-entry ID) is the presentation
  // application this automation drives.
  virtual bool drives(const std::string& bundleID) const = 0;

  // Runs the script against the application; blocks until it ends.
  virtual PresentationScriptResult run(PresentationScript script) = 0;
};

}  // namespace corvane::platform
