/*
 * Turns workspace activation events into a record of the front application without repeats.
 * start() seeds the record without calling onChange, then registers an observer; later activations
 * go through handleActivation, which filters them, stores the result and calls onChange. A
 * shared_ptr must already own the object when start() runs, because the observer callback is built
 * from weak_from_this().
 */
#include "context/front_app_monitor.hpp"

#include <utility>

#include "base/weak.hpp"
#include "context/app_controller.hpp"

namespace corvane::context {

FrontAppMonitor::FrontAppMonitor(std::shared_ptr<platform::ApplicationWorkspace> workspace)
    : workspace_(std::move(workspace)) {}

FrontAppMonitor::~FrontAppMonitor() { stop(); }

std::optional<protocol::FrontAppInfo> FrontAppMonitor::infoOf(const platform::RunningApplicationInfo& application) {
  if (!application.regular) return std::nullopt;
  protocol::FrontAppInfo info;
  info.name = application.name;
  if (info.name.empty()) info.name = application.bundlePath ? displayNameOf({}, *application.bundlePath) : "App";
  // Covers an empty result from displayNameOf, so the phone is not sent a blank name.
  if (info.name.empty()) info.name = "App";
  info.bundleID = application.bundleID;
  return info;
}

void FrontAppMonitor::start() {
  if (!workspace_ || observer_) return;
  if (auto front = workspace_->frontmostApplication()) current_ = infoOf(*front);
  observer_ = workspace_->addObserver(
      base::weakCallback(weak_from_this(), [](FrontAppMonitor& self, const platform::WorkspaceEvent& event) {
        if (event.kind == platform::WorkspaceEvent::Kind::activated) self.handleActivation(event.application);
      }));
}

void FrontAppMonitor::stop() {
  if (workspace_ && observer_) workspace_->removeObserver(*observer_);
  observer_.reset();
}

void FrontAppMonitor::handleActivation(const platform::RunningApplicationInfo& application) {
  // The helper's own windows never change what the phone is told is in front.
  if (application.processID == workspace_->currentProcessID()) return;
  auto info = infoOf(application);
  // An application that is not regular leaves the previous value standing, and activating the
  // recorded one again is not reported.
  if (!info || info == current_) return;
  current_ = std::move(info);
  if (onChange) onChange(*current_);
}

}  // namespace corvane::context
