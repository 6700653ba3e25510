#pragma once

// AppController: the phone's application switcher and launcher. Lists the
// running regular applications (with icons, the front one marked) and, on
// request, the installed ones; brings a running application to the front with
// its windows shown again; launches an installed application by path; asks
// applications to quit by bundle identifier. It watches the workspace for
// launches, quits and activations, tells its owner (debounced) that the
// running list changed, and on which display a newly active application's
// window sits, so that the stream can follow the user's focus.
//
// Main queue: every operation, the workspace notifications, the delayed work
// and every callback. Icons are drawn and the installed applications scanned
// on its own queue ("pallimo.apps"), which alone touches the two caches.
// One per server, which owns it (std::shared_ptr); everything that calls back
// later holds it weakly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "platform/application_workspace.hpp"
#include "platform/display_layout.hpp"
#include "protocol/messages.hpp"

namespace corvane::context {

// Workspace notifications that arrive closer together than this are told as
// one running-list change, this long after the last.
inline constexpr double kRunningAppsDebounceSeconds = 0.25;
// An activated application's windows are raised a second time this long
// after the first, once the window system has shown them again.
inline constexpr double kActivateRaiseAgainSeconds = 0.15;
// A launched application gets this long to map its first window before it
// is raised.
inline constexpr double kLaunchRaiseDelaySeconds = 0.3;
// Icons are square PNG images of this many pixels a side.
inline constexpr int kAppIconPixels = 128;
// Windows this narrow or short (or less) are not where an application shows.
inline constexpr double kMinimumWindowSide = 20;
// An application can be reported active before its window is on screen (the
// window manager focuses it while still mapping it): its display is looked up
// again this often, this many times.
inline constexpr double kActivatedWindowRetrySeconds = 0.1;
inline constexpr int kActivatedWindowRetries = 30;

class AppController : public std::enable_shared_from_this<AppController> {
  struct ConstructionToken {
    explicit ConstructionToken() = default;
  };

 public:
  using AppsCompletion =
      std::function<void(std::vector<protocol::AppInfo> running, std::optional<std::vector<protocol::AppInfo>> installed)>;
  using DisplayCallback = std::function<void(std::uint32_t display)>;

  static std::shared_ptr<AppController> create(base::Runtime& runtime,
                                               std::shared_ptr<platform::ApplicationWorkspace> workspace,
                                               std::shared_ptr<platform::DisplayLayout> displayLayout);
  AppController(ConstructionToken, base::Runtime& runtime, std::shared_ptr<platform::ApplicationWorkspace> workspace,
                std::shared_ptr<platform::DisplayLayout> displayLayout);
  ~AppController();

  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Installed by the owner before start(). Called kRunningAppsDebounceSeconds
  // after the last launch, quit or activation.
  std::function<void()> onRunningAppsChanged;
  // An application was activated and its front window lies on this display.
  DisplayCallback onActiveAppDisplayChanged;

  // Starts watching the workspace; stop() (or destruction) ends it.
  void start();
  void stop();

  // The running regular applications in the workspace's order and, with
  // includeInstalled, the installed ones sorted by name. The completion runs
  // once, on the main queue (not at all when the controller is gone first).
  void requestApps(bool includeInstalled, AppsCompletion completion);

  // Brings the application to the front, starting it when it is installed but
  // not running. onDisplay hears the display its front window is on (it may
  // hear it twice: once at once and once after kActivateRaiseAgainSeconds).
  void activate(const std::string& bundleID, DisplayCallback onDisplay);

  // Starts the installed application at `path`; refused paths are ignored.
  // onDisplay hears its window's display once it had time to show one.
  void launch(const std::string& path, DisplayCallback onDisplay);

  // Asks every running instance of the application to quit.
  void quit(const std::string& bundleID);

  // The icon cache's size, measured on the controller's queue; the answer
  // arrives on the main queue.
  void readIconCacheSize(std::function<void(std::size_t entries, std::size_t bytes)> completion);

 private:
  void handleWorkspaceEvent(const platform::WorkspaceEvent& event);
  std::optional<std::uint32_t> raiseWindows(std::int32_t processID);
  std::optional<std::uint32_t> windowDisplay(std::int32_t processID);
  // Reports the display of the activated application's window once it has
  // one, trying again while the window is not on screen yet.
  void reportActivatedDisplay(std::int32_t processID, int retriesLeft);
  // Controller's queue.
  std::optional<base::Bytes> appIcon(const std::string& path);
  std::vector<protocol::AppInfo> scanInstalledApps();

  const base::QueuePtr mainQueue_;
  const base::QueuePtr queue_;
  const std::shared_ptr<platform::ApplicationWorkspace> workspace_;
  const std::shared_ptr<platform::DisplayLayout> displayLayout_;

  std::optional<platform::ApplicationWorkspace::ObserverId> observer_;
  base::WorkItem debounceWork_;
  base::WorkItem activatedDisplayWork_;

  // Controller's queue only. Filled once and kept for the life of the
  // process: an application installed later shows after a restart.
  std::optional<std::vector<protocol::AppInfo>> installedCache_;
  // One PNG per application path; a failure is not remembered.
  std::map<std::string, base::Bytes> iconCache_;
};

// The name an application is listed under: its own, else the file name of
// its path without the extension.
std::string displayNameOf(const std::string& name, const std::string& path);

// The display a window with this frame belongs to: the first whose bounds
// hold its centre, else the one it overlaps most (the first on a tie, so the
// first display when it overlaps none). None when there are no displays.
std::optional<std::uint32_t> displayForWindow(const platform::Rect& frame,
                                              const std::vector<platform::DisplayBounds>& displays);

}  // namespace corvane::context
