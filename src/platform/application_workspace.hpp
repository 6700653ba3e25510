#pragma once

// ApplicationWorkspace: the desktop's applications as the helper sees them:
// which one is in front, the running ones with their windows, the installed
// ones with their icons, and bringing one to the front, starting one and
// asking one to quit. Called on the main queue, except the two slow
// operations marked below, which run on the application controller's own
// queue; a back end may answer from state it keeps current on its own thread.
//
// On Linux an "application" is a process with a normal top-level window
// matched to a desktop entry; its bundle identifier is the desktop-entry ID
// without ".desktop" and its bundle path the entry's file.
// Real implementation: platform/linux (EWMH + desktop entries); fake:
// platform/fake.
//
// Everything beyond frontmostApplication() has a neutral default (nothing
// runs, nothing is installed), so a back end that cannot tell more still
// works.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/geometry.hpp"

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

// One top-level window, for finding the display an application shows on.
struct ApplicationWindow {
  std::int32_t processID = 0;
  // The window with its frame, in the global display space.
  Rect frame;
  // An ordinary application window (not a dock, panel, menu or the desktop).
  bool normalLayer = false;
  // Shown on the screen now (not minimised, not on another workspace).
  bool onScreen = false;

  bool operator==(const ApplicationWindow&) const = default;
};

// An application the user could start.
struct InstalledApplication {
  std::string name;
  std::optional<std::string> bundleID;
  // What launchApplication takes (on Linux the desktop-entry file).
  std::string path;

  bool operator==(const InstalledApplication&) const = default;
};

struct WorkspaceEvent {
  enum class Kind { launched, terminated, activated };
  Kind kind = Kind::activated;
  RunningApplicationInfo application;

  bool operator==(const WorkspaceEvent&) const = default;
};

class ApplicationWorkspace {
 public:
  using ObserverId = std::size_t;

  virtual ~ApplicationWorkspace() = default;

  // The application owning the active window, if any.
  virtual std::optional<RunningApplicationInfo> frontmostApplication() = 0;

  // Every application that has a top-level window, regular or not, in the
  // order they appeared.
  virtual std::vector<RunningApplicationInfo> runningApplications() { return {}; }

  // The top-level windows, front to back.
  virtual std::vector<ApplicationWindow> windowsFrontToBack() { return {}; }

  // `observer` hears every launch, termination and activation, on the main
  // queue, until it is removed.
  virtual ObserverId addObserver(std::function<void(const WorkspaceEvent&)> observer) {
    (void)observer;
    return 0;
  }
  virtual void removeObserver(ObserverId id) { (void)id; }

  // Brings the application to the front: its minimised windows come back and
  // its front window is raised and focused. Asynchronous on the window
  // system's side.
  virtual void activate(std::int32_t processID) { (void)processID; }

  // Asks the application to quit, politely (it may ask the user first).
  virtual void terminate(std::int32_t processID) { (void)processID; }

  // The installed application with that bundle identifier (its path), if any.
  virtual std::optional<std::string> applicationPath(const std::string& bundleID) {
    (void)bundleID;
    return std::nullopt;
  }

  // Starts the installed application at `path` and answers its process ID.
  // Only applications the user installed where applications belong are
  // started: anything else is refused with nullopt, as is a failed start.
  virtual std::optional<std::int32_t> launchApplication(const std::string& path) {
    (void)path;
    return std::nullopt;
  }

  // This process, which never counts as another application.
  virtual std::int32_t currentProcessID() { return 0; }

  // --- Slow: called on the application controller's queue -------------------

  // Every installed application in the usual application folders, in scan
  // order; the same application installed in two folders appears twice.
  virtual std::vector<InstalledApplication> installedApplications() { return {}; }

  // The application's icon at `path`, as a `pixels` x `pixels` PNG with alpha;
  // nullopt when it has none that can be drawn.
  virtual std::optional<base::Bytes> iconPNG(const std::string& path, int pixels) {
    (void)path;
    (void)pixels;
    return std::nullopt;
  }
};

}  // namespace corvane::platform
