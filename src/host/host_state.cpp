// The server's model of the machine that phones and the menu need: the two
// permissions (with the stale Screen Recording grant), the displays and the
// active one, and the local addresses. Members of RemoteServer; main queue.

#include <algorithm>
#include <utility>

#include "host/client_session.hpp"
#include "host/local_addresses.hpp"
#include "host/remote_server.hpp"
#include "input/input_injector.hpp"
#include "platform/display_change_notifier.hpp"
#include "platform/display_layout.hpp"
#include "platform/privacy.hpp"
#include "platform/screen_capture.hpp"
#include "streaming/available_displays.hpp"

namespace corvane::host {

namespace server = protocol::server;

// --- Start-up and teardown ----------------------------------------------------

void RemoteServer::readInitialPermissions() {
  // No stale check yet: nothing has been refused in this run.
  permissions_ = {accessibilityPreflight(), screenCapturePreflight()};
}

void RemoteServer::installDisplayObservers() {
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  if (injector_) {
    injector_->onCursorDisplayChanged = [weak](platform::DisplayId display) {
      if (auto self = weak.lock()) self->adoptDisplay(display);
    };
  }
  if (const auto& changes = environment_.displayChanges) {
    watchingDisplays_ = changes->start(mainQueue_, [weak, queue = mainQueue_] {
      // The list is read in a task of its own, after whatever the main queue
      // is doing now.
      queue->async([weak] {
        if (auto self = weak.lock()) self->refreshDisplays();
      });
    });
  }
}

void RemoteServer::startPermissionPoll() {
  permissionTimer_.cancel();
  permissionTimer_ = mainQueue_->scheduleRepeating(kPermissionPollSeconds, kPermissionPollSeconds, 0.1,
                                                   [weak = weak_from_this()] {
                                                     auto self = weak.lock();
                                                     if (!self) return;
                                                     self->refreshPermissions();
                                                     self->refreshLocalAddresses();
                                                   });
  if (!permissions_.accessibility && environment_.privacy) {
    // Where the host has a prompt it shows it now; the answer says what is
    // missing either way.
    publish(accessibilityStatus_, environment_.privacy->requestAccessibility());
  }
}

void RemoteServer::stopHostState() {
  permissionTimer_.cancel();
  permissionTimer_ = {};
  if (watchingDisplays_ && environment_.displayChanges) environment_.displayChanges->stop();
  watchingDisplays_ = false;
  if (injector_) injector_->onCursorDisplayChanged = nullptr;
}

// --- Permissions ------------------------------------------------------------------

bool RemoteServer::screenCapturePreflight() const {
  return environment_.privacy && environment_.privacy->screenCaptureGranted();
}

bool RemoteServer::accessibilityPreflight() const {
  return environment_.privacy && environment_.privacy->accessibilityGranted();
}

void RemoteServer::refreshPermissions() {
  const protocol::PermissionState current{accessibilityPreflight(), screenCapturePreflight() && !screenRecordingStale_};
  if (current == permissions_) return;
  const bool becameGranted = current.screenRecording && !permissions_.screenRecording;
  if (current.accessibility) accessibilityStatus_.clear();
  permissions_ = current;
  notifyObservers();
  broadcast(server::Permissions{permissions_});
  if (becameGranted) {
    // The capture service can now name and measure the displays.
    mainQueue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->refreshDisplays();
    });
  }
}

void RemoteServer::screenRecordingDenied() {
  // Capture has worked in this run and the grant is still there: the refusal
  // is not believed.
  if (hasVerifiedScreenRecordingThisLaunch_ && screenCapturePreflight()) return;
  const bool staleChanged = !screenRecordingStale_;
  screenRecordingStale_ = true;
  const protocol::PermissionState denied{accessibilityPreflight(), false};
  if (permissions_ == denied) {
    if (staleChanged) notifyObservers();
    return;
  }
  permissions_ = denied;
  notifyObservers();
  broadcast(server::Permissions{permissions_});
}

void RemoteServer::markScreenRecordingVerified() {
  hasVerifiedScreenRecordingThisLaunch_ = true;
  publish(screenRecordingStale_, false);
  refreshPermissions();
}

void RemoteServer::setPermissions(protocol::PermissionState permissions) {
  if (permissions_ == permissions) return;
  permissions_ = permissions;
  notifyObservers();
  broadcast(server::Permissions{permissions_});
}

void RemoteServer::clearScreenRecordingVerification() { hasVerifiedScreenRecordingThisLaunch_ = false; }

void RemoteServer::resetPrivacyPermission(const std::string& service) {
  if (environment_.privacy) environment_.privacy->resetPermission(service);
}

void RemoteServer::resetPrivacyPermissions() {
  for (const auto service : kPrivacyServices) resetPrivacyPermission(std::string(service));
}

void RemoteServer::relaunch() {
  if (environment_.privacy) environment_.privacy->relaunch();
}

// --- Displays -----------------------------------------------------------------------

std::uint32_t RemoteServer::mainDisplayID() const {
  if (environment_.displayLayout) return environment_.displayLayout->mainDisplay();
  if (environment_.screenCapture) return environment_.screenCapture->mainDisplayID();
  return 0;
}

bool RemoteServer::hasDisplay(std::uint32_t id) const {
  return std::any_of(displays_.begin(), displays_.end(), [id](const auto& d) { return d.id == id; });
}

void RemoteServer::refreshDisplays() {
  streaming::availableDisplays(environment_.screenCapture, screenCapturePreflight(), mainQueue_,
                               [weak = weak_from_this()](streaming::DisplayEnumeration result) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->applyDisplayEnumeration(std::move(result.displays),
                                                               result.permissionNeedsReset, result.captureVerified);
                               });
}

void RemoteServer::applyDisplayEnumeration(std::vector<protocol::DisplayInfo> displays, bool permissionNeedsReset,
                                           bool captureVerified) {
  if (permissionNeedsReset) {
    screenRecordingDenied();
  } else if (captureVerified) {
    markScreenRecordingVerified();
  }

  displays_ = std::move(displays);
  // Active display repair: keep it while it is listed, else the main one (or
  // the first) takes over.
  if (displays_.empty()) {
    activeDisplayID_ = mainDisplayID();
  } else if (!hasDisplay(activeDisplayID_)) {
    auto main = std::find_if(displays_.begin(), displays_.end(), [](const auto& d) { return d.isMain; });
    activeDisplayID_ = (main != displays_.end() ? *main : displays_.front()).id;
  }
  if (injector_) injector_->setActiveDisplayID(activeDisplayID_);
  notifyObservers();
  broadcast(server::Displays{displays_, activeDisplayID_});
}

void RemoteServer::selectDisplay(std::uint32_t id) {
  if (!hasDisplay(id)) return;
  if (injector_) {
    injector_->setActiveDisplayID(id);
    // Warps to the display's centre (the main display's when it is gone),
    // trusts that point and posts one motion with no delta, so that
    // applications see the pointer arrive.
    injector_->centerPointer(id);
  }
  publish(activeDisplayID_, id);
  broadcast(server::Displays{displays_, id});
  broadcast(server::Cursor{0.5, 0.5});
  moveStreamsTo(id);
}

void RemoteServer::adoptDisplay(std::uint32_t id) {
  if (id == activeDisplayID_ || !hasDisplay(id)) return;
  if (injector_) injector_->setActiveDisplayID(id);
  publish(activeDisplayID_, id);
  broadcast(server::Displays{displays_, id});
  server::Cursor cursor{0.5, 0.5};
  if (injector_) {
    const auto position = injector_->normalizedCursorPosition();
    cursor = {position.x, position.y};
  }
  broadcast(cursor);
  moveStreamsTo(id);
}

void RemoteServer::moveStreamsTo(std::uint32_t id) {
  // applyStreamSettings may reach back into the server; walk a copy.
  const auto snapshot = sessions_;
  for (const auto& session : snapshot) {
    if (session->role() != protocol::ChannelRole::video || !session->lastStreamSettings()) continue;
    protocol::StreamSettings settings = *session->lastStreamSettings();
    settings.displayID = id;
    session->applyStreamSettings(std::move(settings));
  }
}

// --- Local addresses ------------------------------------------------------------------

void RemoteServer::refreshLocalAddresses() {
  if (!environment_.networkInterfaces) return;
  publish(localAddresses_, listLocalAddresses(*environment_.networkInterfaces));
}

}  // namespace corvane::host
