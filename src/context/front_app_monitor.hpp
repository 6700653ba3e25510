#pragma once

// FrontAppMonitor: which regular application is in front, for the phone. It
// keeps the name and bundle identifier of the front application and reports
// every change (onChange); the server forwards each to the control sessions
// as frontApp and greets a new session with the current value.
//
// Main queue only (workspace notifications arrive there). One per server,
// which owns it (std::shared_ptr); its workspace observer holds it weakly.

#include <functional>
#include <memory>
#include <optional>

#include "platform/application_workspace.hpp"
#include "protocol/messages.hpp"

namespace corvane::context {

class FrontAppMonitor : public std::enable_shared_from_this<FrontAppMonitor> {
 public:
  explicit FrontAppMonitor(std::shared_ptr<platform::ApplicationWorkspace> workspace);
  ~FrontAppMonitor();

  FrontAppMonitor(const FrontAppMonitor&) = delete;
  FrontAppMonitor& operator=(const FrontAppMonitor&) = delete;

  // Installed by the owner before start(); each new front application.
  std::function<void(const protocol::FrontAppInfo&)> onChange;

  // Reads the front application and starts watching activations; stop() (or
  // destruction) ends it.
  void start();
  void stop();

  // The last known front application; never cleared once known.
  const std::optional<protocol::FrontAppInfo>& current() const { return current_; }

  // What the phone is told about an application: nothing for one that is not
  // regular; its name, else its file name without the extension, else "App".
  static std::optional<protocol::FrontAppInfo> infoOf(const platform::RunningApplicationInfo& application);

 private:
  void handleActivation(const platform::RunningApplicationInfo& application);

  const std::shared_ptr<platform::ApplicationWorkspace> workspace_;
  std::optional<protocol::FrontAppInfo> current_;
  std::optional<platform::ApplicationWorkspace::ObserverId> observer_;
};

}  // namespace corvane::context
