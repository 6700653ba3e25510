/*
 * Presents the X display's windows as running applications: windows are grouped by process, and
 * each process is matched to a desktop entry. The tracker supplies windows, focus and stacking
 * order, while the catalog supplies entries and starts programs. A change travels from the
 * tracker's callback over the main queue to handleWindowChange, which compares a fresh snapshot
 * with the remembered one and tells observers the difference. The remembered state and the
 * observer list are used without a lock, so adding and removing observers belongs on the main
 * queue too.
 */
#include "platform/linux/desktop/linux_application_workspace.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/linux/x11/ewmh_window_tracker.hpp"

namespace corvane::platform::desktop {

namespace {

// The file name of a process's executable; empty when it cannot be read
// (another user's process, or gone).
std::string executableOf(std::int32_t processID) {
  const std::string link = "/proc/" + std::to_string(processID) + "/exe";
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  std::string path(target, static_cast<std::size_t>(length));
  // A replaced executable reads as "/path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo" and then "foo", so a program updated while
  // running still matches its entry.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

std::shared_ptr<LinuxApplicationWorkspace> LinuxApplicationWorkspace::open(const std::string& displayName,
                                                                           base::QueuePtr mainQueue) {
  auto workspace = std::make_shared<LinuxApplicationWorkspace>(ConstructionToken{}, displayName, std::move(mainQueue));
  // The workspace owns the tracker, so a shared pointer in the tracker's callback would be a cycle
  // that keeps both alive. With the weak one, a task still queued when the workspace goes does
  // nothing.
  std::weak_ptr<LinuxApplicationWorkspace> weak = workspace;
  auto queue = workspace->mainQueue_;
  workspace->tracker_ = x11::EwmhWindowTracker::open(displayName, [weak, queue] {
    queue->async([weak] {
      if (auto self = weak.lock()) self->handleWindowChange();
    });
  });
  // The other methods use tracker_ unchecked; they rely on no workspace being handed out without
  // one.
  if (!workspace->tracker_) return nullptr;
  // What is running now is the starting point, not news.
  const auto now = workspace->snapshot();
  for (const auto& app : now.applications) workspace->known_.emplace(app.processID, app);
  workspace->knownActive_ = now.activeProcessID;
  return workspace;
}

LinuxApplicationWorkspace::LinuxApplicationWorkspace(ConstructionToken, std::string displayName,
                                                     base::QueuePtr mainQueue)
    : mainQueue_(std::move(mainQueue)), catalog_(std::move(displayName)) {}

LinuxApplicationWorkspace::~LinuxApplicationWorkspace() = default;

RunningApplicationInfo LinuxApplicationWorkspace::describe(std::int32_t processID,
                                                           const std::vector<const x11::ClientWindow*>& windows) {
  RunningApplicationInfo info;
  info.processID = processID;
  const std::string executable = executableOf(processID);
  std::optional<DesktopEntry> entry;
  // The first window that matches decides for the whole process. Later ones are tried because a
  // program's first window may carry names no entry knows.
  for (const auto* window : windows) {
    entry = catalog_.match({window->applicationID, window->instanceName, window->className, executable});
    if (entry) break;
  }
  const bool hasNormalWindow =
      std::any_of(windows.begin(), windows.end(), [](const auto* window) { return window->normalType; });
  if (entry) {
    info.name = entry->name;
    info.bundleID = entry->id;
    info.bundlePath = entry->path;
  }
  // A process without an entry is still reported, with its name and bundle fields at their
  // defaults, but it is never regular. Neither is one that shows only windows of other types, such
  // as a dock.
  info.regular = hasNormalWindow && entry && !entry->noDisplay;
  return info;
}

LinuxApplicationWorkspace::Snapshot LinuxApplicationWorkspace::snapshot() {
  Snapshot result;
  const auto windows = tracker_->clientWindows();
  // Keeps processes in the order of their first window, which the map, sorted by ID, would lose:
  // windows of 50, 20, 50 give 50, 20.
  std::vector<std::int32_t> order;
  std::map<std::int32_t, std::vector<const x11::ClientWindow*>> byProcess;
  for (const auto& window : windows) {
    // A window that does not name its process belongs to no application.
    if (window.processID <= 0) continue;
    auto& list = byProcess[window.processID];
    if (list.empty()) order.push_back(window.processID);
    // Points into `windows`, which must stay alive and unchanged until describe has run.
    list.push_back(&window);
  }
  for (const std::int32_t processID : order) result.applications.push_back(describe(processID, byProcess[processID]));
  if (const auto active = tracker_->activeWindow()) {
    for (const auto& window : windows) {
      // A process set here is also in result.applications, as both come from the same window list
      // and the same test. handleWindowChange depends on that.
      if (window.id == *active && window.processID > 0) result.activeProcessID = window.processID;
    }
  }
  return result;
}

std::optional<RunningApplicationInfo> LinuxApplicationWorkspace::frontmostApplication() {
  // Asked often (the text-focus monitor polls it): only the front process's
  // windows are matched to an entry.
  const auto active = tracker_->activeWindow();
  if (!active) return std::nullopt;
  const auto windows = tracker_->clientWindows();
  // 0 stays when the active window is not in the list, which may have changed between the two
  // reads.
  std::int32_t processID = 0;
  for (const auto& window : windows) {
    if (window.id == *active) processID = window.processID;
  }
  if (processID <= 0) return std::nullopt;
  std::vector<const x11::ClientWindow*> mine;
  for (const auto& window : windows) {
    if (window.processID == processID) mine.push_back(&window);
  }
  return describe(processID, mine);
}

std::vector<RunningApplicationInfo> LinuxApplicationWorkspace::runningApplications() {
  return snapshot().applications;
}

std::vector<ApplicationWindow> LinuxApplicationWorkspace::windowsFrontToBack() {
  const auto windows = tracker_->clientWindows();
  std::vector<ApplicationWindow> result;
  // Stacking order and window list are read separately, so an ID found in only one of them is left
  // out. Windows that name no process are kept here, unlike in snapshot.
  for (const std::uint32_t id : tracker_->stackingTopFirst()) {
    for (const auto& window : windows) {
      if (window.id != id) continue;
      result.push_back({window.processID, window.frame, window.normalType, window.onScreen});
      break;
    }
  }
  return result;
}

ApplicationWorkspace::ObserverId LinuxApplicationWorkspace::addObserver(
    std::function<void(const WorkspaceEvent&)> observer) {
  observers_.emplace_back(nextObserverId_, std::move(observer));
  return nextObserverId_++;
}

void LinuxApplicationWorkspace::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void LinuxApplicationWorkspace::handleWindowChange() {
  // With 10 and 20 known, and 20 and 30 present with 30 newly active, observers hear launched 30,
  // terminated 10, activated 30, so a launch comes before its activation.
  const auto now = snapshot();
  std::vector<WorkspaceEvent> events;
  std::map<std::int32_t, RunningApplicationInfo> current;
  for (const auto& app : now.applications) {
    current.emplace(app.processID, app);
    if (!known_.contains(app.processID)) events.push_back({WorkspaceEvent::Kind::launched, app});
  }
  for (const auto& [processID, app] : known_) {
    // Judged by windows: a process that closes its last one counts as terminated even if it runs
    // on. The stored description is sent, since the new snapshot has none.
    if (!current.contains(processID)) events.push_back({WorkspaceEvent::Kind::terminated, app});
  }
  // Losing focus to no application sends nothing but is remembered, so the same application is
  // announced again when it comes back.
  if (now.activeProcessID && now.activeProcessID != knownActive_) {
    events.push_back({WorkspaceEvent::Kind::activated, current.at(*now.activeProcessID)});
  }
  known_ = std::move(current);
  knownActive_ = now.activeProcessID;

  // The new state is already stored and the list is copied, so an observer may add or remove
  // observers while being called. One removed meanwhile still gets the rest of this round.
  const auto observers = observers_;
  for (const auto& event : events) {
    for (const auto& [id, observer] : observers) {
      if (observer) observer(event);
    }
  }
}

std::vector<std::uint32_t> LinuxApplicationWorkspace::windowsOf(std::int32_t processID) {
  const auto windows = tracker_->clientWindows();
  std::set<std::uint32_t> mine;
  for (const auto& window : windows) {
    // The test for a positive ID keeps a request for process 0 from gathering windows that name no
    // process.
    if (window.processID == processID && processID > 0) mine.insert(window.id);
  }
  // Front to back, so the first is the one that was in front.
  std::vector<std::uint32_t> ordered;
  for (const std::uint32_t id : tracker_->stackingTopFirst()) {
    // erase answers 1 for an ID that was in the set and leaves behind those the stacking order
    // lacks. From 3, 5, 9 and a stacking of 9, 7, 3 comes 9, 3 and, appended below, 5.
    if (mine.erase(id)) ordered.push_back(id);
  }
  ordered.insert(ordered.end(), mine.begin(), mine.end());
  return ordered;
}

void LinuxApplicationWorkspace::activate(std::int32_t processID) { tracker_->activate(windowsOf(processID)); }

void LinuxApplicationWorkspace::terminate(std::int32_t processID) {
  for (const std::uint32_t window : windowsOf(processID)) tracker_->close(window);
}

std::optional<std::string> LinuxApplicationWorkspace::applicationPath(const std::string& bundleID) {
  if (auto entry = catalog_.entryWithID(bundleID)) return entry->path;
  return std::nullopt;
}

std::optional<std::int32_t> LinuxApplicationWorkspace::launchApplication(const std::string& path) {
  return catalog_.launch(path);
}

std::int32_t LinuxApplicationWorkspace::currentProcessID() { return static_cast<std::int32_t>(::getpid()); }

std::vector<InstalledApplication> LinuxApplicationWorkspace::installedApplications() {
  std::vector<InstalledApplication> installed;
  // scan returns its own copies, so their strings can be moved out. An ID found in two folders is
  // listed twice here as well.
  for (auto& entry : catalog_.scan()) {
    // Entries kept out of menus (helpers, URL handlers) are not applications
    // a person starts.
    if (entry.noDisplay) continue;
    installed.push_back({std::move(entry.name), std::move(entry.id), std::move(entry.path)});
  }
  return installed;
}

// `path` is that of a desktop entry, as in bundlePath, not of an image.
std::optional<base::Bytes> LinuxApplicationWorkspace::iconPNG(const std::string& path, int pixels) {
  return icons_.render(path, pixels);
}

}  // namespace corvane::platform::desktop
