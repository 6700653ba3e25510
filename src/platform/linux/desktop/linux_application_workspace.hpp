#pragma once

// LinuxApplicationWorkspace: the applications of an X11 desktop. A process
// with managed top-level windows (EWMH, platform/linux/x11) is one running
// application; its windows are matched to a desktop entry (GIO), whose ID is
// its bundle identifier and whose file is its bundle path. It is regular when
// one of its windows is a normal window and its entry is not hidden from
// menus (NoDisplay). Launches and quits are changes of the client list;
// activations, changes of the active window.
//
// Main queue, except installedApplications() and iconPNG(), which the
// application controller calls on its own queue. Window-manager reports
// arrive on the tracker's thread and hop to the main queue, where they are
// turned into workspace events for the observers.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.hpp"
#include "platform/application_workspace.hpp"
#include "platform/linux/desktop/desktop_entry_catalog.hpp"
#include "platform/linux/desktop/gtk_icon_renderer.hpp"

namespace corvane::platform::x11 {
class EwmhWindowTracker;
struct ClientWindow;
}  // namespace corvane::platform::x11

namespace corvane::platform::desktop {

class LinuxApplicationWorkspace final : public ApplicationWorkspace,
                                        public std::enable_shared_from_this<LinuxApplicationWorkspace> {
  struct ConstructionToken {
    explicit ConstructionToken() = default;
  };

 public:
  // Opens the X display `displayName` (empty: $DISPLAY); null without one.
  static std::shared_ptr<LinuxApplicationWorkspace> open(const std::string& displayName, base::QueuePtr mainQueue);
  LinuxApplicationWorkspace(ConstructionToken, std::string displayName, base::QueuePtr mainQueue);
  ~LinuxApplicationWorkspace() override;

  std::optional<RunningApplicationInfo> frontmostApplication() override;
  std::vector<RunningApplicationInfo> runningApplications() override;
  std::vector<ApplicationWindow> windowsFrontToBack() override;
  ObserverId addObserver(std::function<void(const WorkspaceEvent&)> observer) override;
  void removeObserver(ObserverId id) override;
  void activate(std::int32_t processID) override;
  void terminate(std::int32_t processID) override;
  std::optional<std::string> applicationPath(const std::string& bundleID) override;
  std::optional<std::int32_t> launchApplication(const std::string& path) override;
  std::int32_t currentProcessID() override;
  std::vector<InstalledApplication> installedApplications() override;
  std::optional<base::Bytes> iconPNG(const std::string& path, int pixels) override;

 private:
  struct Snapshot {
    // By process, in the order the processes' first windows appeared.
    std::vector<RunningApplicationInfo> applications;
    std::optional<std::int32_t> activeProcessID;
  };
  Snapshot snapshot();
  RunningApplicationInfo describe(std::int32_t processID, const std::vector<const x11::ClientWindow*>& windows);
  std::vector<std::uint32_t> windowsOf(std::int32_t processID);
  void handleWindowChange();

  const base::QueuePtr mainQueue_;
  DesktopEntryCatalog catalog_;
  GtkIconRenderer icons_;
  std::unique_ptr<x11::EwmhWindowTracker> tracker_;

  // Main queue: what the observers were last told.
  std::map<std::int32_t, RunningApplicationInfo> known_;
  std::optional<std::int32_t> knownActive_;
  std::vector<std::pair<ObserverId, std::function<void(const WorkspaceEvent&)>>> observers_;
  ObserverId nextObserverId_ = 1;
};

}  // namespace corvane::platform::desktop
