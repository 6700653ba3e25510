#pragma once

// An application workspace for tests: the front application, the running
// applications, the windows and the installed applications are whatever the
// test sets; activations, terminations and launches are recorded; emit()
// plays a workspace notification to the observers. Icons are scripted per
// path (`icons`); every icon request is counted in `iconRequests`.
//
// activate() is recorded only: what it changes (windows shown again, the front
// application) the test sets itself, as the window system would later.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/application_workspace.hpp"

namespace corvane::platform::fake {

class FakeApplicationWorkspace final : public ApplicationWorkspace {
 public:
  std::optional<RunningApplicationInfo> front;
  std::vector<RunningApplicationInfo> running;
  std::vector<ApplicationWindow> windows;
  std::vector<InstalledApplication> installed;
  std::map<std::string, base::Bytes> icons;
  std::int32_t ownProcessID = 4242;
  // What launchApplication answers per path (absent: refused).
  std::map<std::string, std::int32_t> launchable;

  std::vector<std::int32_t> activated;
  std::vector<std::int32_t> terminated;
  std::vector<std::string> launched;
  int installedScans = 0;
  std::vector<std::string> iconRequests;

  std::optional<RunningApplicationInfo> frontmostApplication() override { return front; }
  std::vector<RunningApplicationInfo> runningApplications() override { return running; }
  std::vector<ApplicationWindow> windowsFrontToBack() override { return windows; }

  ObserverId addObserver(std::function<void(const WorkspaceEvent&)> observer) override {
    observers_.push_back({nextId_, std::move(observer)});
    return nextId_++;
  }
  void removeObserver(ObserverId id) override { std::erase_if(observers_, [id](const auto& o) { return o.first == id; }); }
  std::size_t observerCount() const { return observers_.size(); }

  // Tells every observer, as the window system would on the main queue.
  void emit(WorkspaceEvent::Kind kind, RunningApplicationInfo application) {
    const WorkspaceEvent event{kind, std::move(application)};
    const auto snapshot = observers_;
    for (const auto& [id, observer] : snapshot) observer(event);
  }

  void activate(std::int32_t processID) override { activated.push_back(processID); }
  void terminate(std::int32_t processID) override { terminated.push_back(processID); }

  std::optional<std::string> applicationPath(const std::string& bundleID) override {
    for (const auto& app : installed)
      if (app.bundleID == bundleID) return app.path;
    return std::nullopt;
  }

  std::optional<std::int32_t> launchApplication(const std::string& path) override {
    launched.push_back(path);
    if (auto it = launchable.find(path); it != launchable.end()) return it->second;
    return std::nullopt;
  }

  std::int32_t currentProcessID() override { return ownProcessID; }

  std::vector<InstalledApplication> installedApplications() override {
    ++installedScans;
    return installed;
  }

  std::optional<base::Bytes> iconPNG(const std::string& path, int pixels) override {
    (void)pixels;
    iconRequests.push_back(path);
    if (auto it = icons.find(path); it != icons.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::vector<std::pair<ObserverId, std::function<void(const WorkspaceEvent&)>>> observers_;
  ObserverId nextId_ = 1;
};

}  // namespace corvane::platform::fake
