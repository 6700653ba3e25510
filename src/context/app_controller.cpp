/*
 * Answers application requests by splitting work between two serial queues. The main queue talks
 * to the workspace about running applications and windows, while the worker queue fetches icons,
 * scans installed applications and fills the caches, then hands results back to the main queue.
 * Workspace events feed two separate delayed jobs: a debounced list-changed notice and a repeated
 * search for the activated application's window. Raising, launching and event handling all end in
 * the same window-to-display lookup. Delayed and queued steps hold the controller weakly, so it
 * must be owned by a shared pointer before start() is called.
 */
#include "context/app_controller.hpp"

#include <algorithm>
#include <utility>

#include "base/assert_on.hpp"
#include "base/localized_standard_compare.hpp"
#include "base/weak.hpp"

namespace corvane::context {

namespace {

// What requestApps records on the main queue before the slow part.
struct RunningEntry {
  // Holds copies of everything the worker queue needs, so that it doesn't have to ask the
  // workspace for the running list itself.
  std::string name;
  std::optional<std::string> bundleID;
  std::string path;
  bool isActive = false;
};

double overlapArea(const platform::Rect& a, const platform::Rect& b) {
  const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  // Both sides are tested before multiplying, since two negative gaps, say -10 and -5, would
  // otherwise pass for an overlap of 50.
  return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

std::string displayNameOf(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, which keeps the whole path.
  std::string file = path.substr(path.find_last_of('/') + 1);
  // Only the last extension goes: "/opt/org.demo.app" becomes "org.demo". A leading dot is kept,
  // so ".tool" doesn't turn into an empty name.
  if (const auto dot = file.find_last_of('.'); dot != std::string::npos && dot > 0) file.resize(dot);
  return file;
}

std::optional<std::uint32_t> displayForWindow(const platform::Rect& frame,
                                              const std::vector<platform::DisplayBounds>& displays) {
  if (displays.empty()) return std::nullopt;
  const platform::Point centre{frame.midX(), frame.midY()};
  // The centre decides before any area is compared, so where displays overlap each other the
  // earlier one in the list wins.
  for (const auto& display : displays) {
    if (display.bounds.contains(centre)) return display.id;
  }
  // A later display wins only with a strictly larger overlap.
  std::uint32_t best = displays.front().id;
  double bestArea = overlapArea(frame, displays.front().bounds);
  for (const auto& display : displays) {
    const double area = overlapArea(frame, display.bounds);
    if (area > bestArea) {
      best = display.id;
      bestArea = area;
    }
  }
  return best;
}

std::shared_ptr<AppController> AppController::create(base::Runtime& runtime,
                                                     std::shared_ptr<platform::ApplicationWorkspace> workspace,
                                                     std::shared_ptr<platform::DisplayLayout> displayLayout) {
  // The token type is private, which keeps the constructor usable by make_shared yet closed to
  // outside callers; weak_from_this() needs the shared ownership set up here.
  return std::make_shared<AppController>(ConstructionToken{}, runtime, std::move(workspace), std::move(displayLayout));
}

AppController::AppController(ConstructionToken, base::Runtime& runtime,
                             std::shared_ptr<platform::ApplicationWorkspace> workspace,
                             std::shared_ptr<platform::DisplayLayout> displayLayout)
    : mainQueue_(runtime.mainQueue()),
      queue_(runtime.makeQueue("pallimo.apps")),
      workspace_(std::move(workspace)),
      displayLayout_(std::move(displayLayout)) {}

AppController::~AppController() { stop(); }

void AppController::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  // A repeated start() returns early, as a second registration would overwrite the id that stop()
  // needs to remove the first.
  if (!workspace_ || observer_) return;
  observer_ = workspace_->addObserver(base::weakCallback(
      weak_from_this(),
      [](AppController& self, const platform::WorkspaceEvent& event) { self.handleWorkspaceEvent(event); }));
}

void AppController::stop() {
  if (workspace_ && observer_) workspace_->removeObserver(*observer_);
  // Clearing the id makes a second stop() harmless and lets start() register again.
  observer_.reset();
  debounceWork_.cancel();
  activatedDisplayWork_.cancel();
}

void AppController::handleWorkspaceEvent(const platform::WorkspaceEvent& event) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Each event restarts the wait: events at 0, 0.1 and 0.2 s lead to a single notice at 0.45 s.
  debounceWork_.cancel();
  debounceWork_ = mainQueue_->asyncAfter(kRunningAppsDebounceSeconds, base::weakCallback(weak_from_this(), [](AppController& self) {
                                           if (self.onRunningAppsChanged) self.onRunningAppsChanged();
                                         }));
  // Launches and quits stop here and leave a window search already under way running.
  if (event.kind != platform::WorkspaceEvent::Kind::activated) return;
  // Drops the search for the previously activated application, which could otherwise report its
  // display after the newer one's.
  activatedDisplayWork_.cancel();
  reportActivatedDisplay(event.application.processID, kActivatedWindowRetries);
}

void AppController::reportActivatedDisplay(std::int32_t processID, int retriesLeft) {
  // The first look happens at once, followed by up to 30 more at 0.1 s intervals, so the search
  // gives up after about 3 s. It ends at the first window found.
  if (const auto display = windowDisplay(processID)) {
    if (onActiveAppDisplayChanged) onActiveAppDisplayChanged(*display);
    return;
  }
  if (retriesLeft <= 0) return;
  activatedDisplayWork_ = mainQueue_->asyncAfter(
      kActivatedWindowRetrySeconds,
      base::weakCallback(weak_from_this(), [processID, retriesLeft](AppController& self) {
        self.reportActivatedDisplay(processID, retriesLeft - 1);
      }));
}

// --- requestApps -------------------------------------------------------------

void AppController::requestApps(bool includeInstalled, AppsCompletion completion) {
  // Works in three hops: running applications are recorded here, icons and the installed list are
  // produced on the worker queue, and the completion is called back on the main queue.
  CORVANE_ASSERT_ON(mainQueue_);
  std::vector<RunningEntry> entries;
  if (workspace_) {
    const auto front = workspace_->frontmostApplication();
    for (const auto& app : workspace_->runningApplications()) {
      // Only what the user sees as an application, and only what can be
      // found again by its path.
      if (!app.regular || !app.bundlePath) continue;
      // The front application is matched by process, so of two instances with the same identifier
      // only one is marked active.
      entries.push_back({displayNameOf(app.name, *app.bundlePath), app.bundleID, *app.bundlePath,
                         front && front->processID == app.processID});
    }
  }
  queue_->async([weak = weak_from_this(), entries = std::move(entries), includeInstalled,
                 completion = std::move(completion)]() mutable {
    // The strong pointer keeps the controller and its caches alive until this task ends.
    auto self = weak.lock();
    if (!self) return;
    std::vector<protocol::AppInfo> running;
    running.reserve(entries.size());
    for (auto& entry : entries) {
      protocol::AppInfo info;
      info.name = std::move(entry.name);
      info.bundleID = std::move(entry.bundleID);
      // The icon must be fetched before the next line moves the path away, because the path is the
      // cache key.
      info.icon = self->appIcon(entry.path);
      info.path = std::move(entry.path);
      info.isRunning = true;
      info.isActive = entry.isActive;
      running.push_back(std::move(info));
    }
    std::optional<std::vector<protocol::AppInfo>> installed;
    if (includeInstalled) {
      // An empty scan result is cached as well, since the test is for a missing value and not for
      // an empty list.
      if (!self->installedCache_) self->installedCache_ = self->scanInstalledApps();
      // Copied rather than moved, so the cache stays whole for later requests.
      installed = *self->installedCache_;
    }
    self->mainQueue_->async([weak, running = std::move(running), installed = std::move(installed),
                             completion = std::move(completion)]() mutable {
      // Checked again because the controller may have gone while this task was waiting.
      if (weak.expired() || !completion) return;
      completion(std::move(running), std::move(installed));
    });
  });
}

std::optional<base::Bytes> AppController::appIcon(const std::string& path) {
  // Running and installed applications share this cache by path, so an icon fetched for one list
  // is reused by the other.
  if (auto it = iconCache_.find(path); it != iconCache_.end()) return it->second;
  if (!workspace_) return std::nullopt;
  auto icon = workspace_->iconPNG(path, kAppIconPixels);
  // Missing and empty icons return before the cache is touched, so the next request asks the
  // workspace again.
  if (!icon || icon->empty()) return std::nullopt;
  iconCache_.emplace(path, *icon);
  return icon;
}

std::vector<protocol::AppInfo> AppController::scanInstalledApps() {
  std::vector<protocol::AppInfo> apps;
  if (!workspace_) return apps;
  for (auto& installed : workspace_->installedApplications()) {
    protocol::AppInfo info;
    // Name and icon both read the path, so they come before it is moved into the result.
    info.name = displayNameOf(installed.name, installed.path);
    info.bundleID = std::move(installed.bundleID);
    info.icon = appIcon(installed.path);
    info.path = std::move(installed.path);
    apps.push_back(std::move(info));
  }
  // The file browser's order; equal names keep their scan order.
  std::stable_sort(apps.begin(), apps.end(), [](const protocol::AppInfo& a, const protocol::AppInfo& b) {
    return base::localizedStandardCompare(a.name, b.name) < 0;
  });
  return apps;
}

void AppController::readIconCacheSize(std::function<void(std::size_t entries, std::size_t bytes)> completion) {
  queue_->async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    std::size_t bytes = 0;
    // Counts path text and image bytes, not the map's own overhead.
    for (const auto& [path, icon] : self->iconCache_) bytes += path.size() + icon.size();
    // The entry count is captured while still on the worker queue, so it matches the byte total
    // and the main queue never reads the cache.
    self->mainQueue_->async([entries = self->iconCache_.size(), bytes, completion = std::move(completion)] {
      if (completion) completion(entries, bytes);
    });
  });
}

// --- activate, launch, quit ---------------------------------------------------

void AppController::activate(const std::string& bundleID, DisplayCallback onDisplay) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!workspace_) return;
  std::optional<platform::RunningApplicationInfo> app;
  for (auto& running : workspace_->runningApplications()) {
    // An application without an identifier never matches, because an empty optional differs from
    // every string. The first match is taken, whereas quit() goes through them all.
    if (running.bundleID == bundleID) {
      app = std::move(running);
      break;
    }
  }
  // For a running application the path only selects the branch below; its value is used just when
  // something has to be launched.
  std::optional<std::string> path = app && app->bundlePath ? app->bundlePath : workspace_->applicationPath(bundleID);

  if (!path) {
    // Running but not installed where it can be found: raise what is there.
    if (!app) return;
    // Raised once only on this route, with no later second look.
    const auto display = raiseWindows(app->processID);
    if (display && onDisplay) onDisplay(*display);
    return;
  }

  // A running application is brought forward; one that is not is started.
  std::optional<std::int32_t> processID;
  if (app) {
    processID = app->processID;
  } else {
    processID = workspace_->launchApplication(*path);
  }
  if (!processID) return;

  const auto first = raiseWindows(*processID);
  if (first && onDisplay) onDisplay(*first);
  // The window system shows minimised windows again asynchronously: look a
  // second time once it had the chance.
  mainQueue_->asyncAfter(kActivateRaiseAgainSeconds,
                         base::weakCallback(weak_from_this(), [pid = *processID, first, onDisplay](AppController& self) {
                           // The second look may find a window the first missed, or a different
                           // display. If it finds none, the first answer is repeated; if neither
                           // found one, onDisplay is not called.
                           auto display = self.raiseWindows(pid);
                           if (!display) display = first;
                           if (display && onDisplay) onDisplay(*display);
                         }));
}

void AppController::launch(const std::string& path, DisplayCallback onDisplay) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!workspace_) return;
  // The workspace starts only applications installed where they belong.
  const auto processID = workspace_->launchApplication(path);
  if (!processID) return;
  // There is a single attempt: if no suitable window is up after 0.3 s, onDisplay stays silent.
  // The work item isn't kept, so stop() doesn't cancel it.
  mainQueue_->asyncAfter(kLaunchRaiseDelaySeconds,
                         base::weakCallback(weak_from_this(), [pid = *processID, onDisplay](AppController& self) {
                           const auto display = self.raiseWindows(pid);
                           if (display && onDisplay) onDisplay(*display);
                         }));
}

void AppController::quit(const std::string& bundleID) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!workspace_) return;
  for (const auto& app : workspace_->runningApplications()) {
    if (app.bundleID == bundleID) workspace_->terminate(app.processID);
  }
}

// --- Windows and displays ------------------------------------------------------

std::optional<std::uint32_t> AppController::raiseWindows(std::int32_t processID) {
  // Uses the workspace without a null check, so callers must have made one; the pointer is const
  // and can't change before a delayed call.
  workspace_->activate(processID);
  return windowDisplay(processID);
}

std::optional<std::uint32_t> AppController::windowDisplay(std::int32_t processID) {
  if (!workspace_ || !displayLayout_) return std::nullopt;
  for (const auto& window : workspace_->windowsFrontToBack()) {
    // Windows come front to back, so the first one to pass these filters is the application's
    // foremost.
    if (window.processID != processID || !window.normalLayer || !window.onScreen) continue;
    // The limit itself is excluded: a window 20 wide is skipped, one 21 wide and 21 high is
    // accepted.
    if (!(window.frame.width > kMinimumWindowSide) || !(window.frame.height > kMinimumWindowSide)) continue;
    return displayForWindow(window.frame, displayLayout_->activeDisplays());
  }
  return std::nullopt;
}

}  // namespace corvane::context
