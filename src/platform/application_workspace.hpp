#pragma once

// ApplicationWorkspace: the desktop's running applications as the helper
// sees them: which one is in front, and (later) the list of regular
// applications with their windows. Called on the main queue; a back end may
// answer from state it keeps current on its own thread.
//
// On Linux an "application" is a process with a normal top-level window
// matched to a desktop entry; its bundle identifier is the desktop-entry ID
// without ".desktop" and its bundle path the entry's file.
// Real implementation: platform/linux (EWMH + desktop entries); fake:
// platform/fake.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

struct RunningApplicationInfo {
  std::int32_t processID = 0;
  // The entry's localized name; empty when unknown.
  std::string name;
  // Desktop-entry ID without ".desktop"; absent when no entry matched.
  std::optional<std::string> bundleID;
  // Path of the desktop-entry file; absent when no entry matched.
  std::optional<std::string> bundlePath;
  // A regular application: it has a normal top-level window.
  bool regular = false;

  bool operator==(const RunningApplicationInfo&) const = default;
};

class ApplicationWorkspace {
 public:
  virtual ~ApplicationWorkspace() = default;

  // The application owning the active window, if any.
  virtual std::optional<RunningApplicationInfo> frontmostApplication() = 0;
};

}  // namespace corvane::platform
