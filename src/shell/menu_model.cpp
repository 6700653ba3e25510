/*
 * Turns the state of the server, update checker and desktop into one MenuView snapshot, and turns
 * the window's actions into calls on them. Observer callbacks and the model's own flag changes
 * meet in changed(), which queues a single onChange, after which the window can call view() again.
 * Actions enter through perform(), which either changes a flag here or calls a service. start()
 * must run once a shared_ptr owns the model, because the callbacks are built from
 * weak_from_this(); stop() undoes the registrations.
 */
#include "shell/menu_model.hpp"

#include <utility>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "host/permission_monitor.hpp"
#include "platform/login_item.hpp"
#include "platform/pasteboard.hpp"
#include "protocol/pairing_identity.hpp"
#include "transport/relay/mac_relay_bridge.hpp"

namespace corvane::shell {

// The update checker, login item, pasteboard and QR renderer may be absent, and the code checks
// each before use. The server is required by statusText(), view() and perform(), which dereference
// it directly.
MenuModel::MenuModel(base::Runtime& runtime, Services services)
    : mainQueue_(runtime.mainQueue()), services_(std::move(services)) {}

// Cancels only the pending "Copied" resets. The observer registrations are not removed here; that
// is the job of stop().
MenuModel::~MenuModel() {
  copiedCodeWork_.cancel();
  copiedIPWork_.cancel();
  copiedRemoteIDWork_.cancel();
}

// Call once per stop(): a second call would overwrite observerId_, and the first registration
// could then no longer be removed.
void MenuModel::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (services_.loginItem) launchAtLogin_ = services_.loginItem->isEnabled();
  std::weak_ptr<MenuModel> weak = weak_from_this();
  if (services_.server) {
    observerId_ = services_.server->addObserver(base::weakCallback(weak, [](MenuModel& self) { self.changed(); }));
  }
  if (services_.updater) {
    services_.updater->onChange = base::weakCallback(weak, [](MenuModel& self) { self.changed(); });
  }
}

// Zero marks "not registered", so a repeated call does not remove the observer twice. A render
// already queued by changed() can still run afterwards.
void MenuModel::stop() {
  if (services_.server && observerId_ != 0) services_.server->removeObserver(observerId_);
  observerId_ = 0;
  if (services_.updater) services_.updater->onChange = nullptr;
}

void MenuModel::changed() {
  // One render for a burst: a rotation changes the code, the sessions and
  // the listener in one go.
  if (changeScheduled_) return;
  changeScheduled_ = true;
  mainQueue_->async(base::weakCallback(weak_from_this(), [](MenuModel& self) {
    // Cleared before onChange runs, so a change made during the callback queues another render
    // instead of being lost.
    self.changeScheduled_ = false;
    if (self.onChange) self.onChange();
  }));
}

bool MenuModel::anyClientConnected() const {
  return services_.server && !services_.server->connectedClients().empty();
}

// Streaming wins over the connection count: two clients with one streaming give "Streaming", two
// idle ones give "Connected: 2".
std::string MenuModel::statusText() const {
  const auto& server = *services_.server;
  if (server.isAnyStreaming()) return "Streaming";
  if (!server.connectedClients().empty()) return "Connected: " + std::to_string(server.connectedClients().size());
  return "Waiting";
}

// Caches the last drawing in mutable members because the const view() runs at every render. An
// empty result does not count as cached, so a failed drawing is tried again at the next call.
std::string MenuModel::qrSvgFor(const std::string& payload) const {
  if (payload != qrPayload_ || qrSvg_.empty()) {
    qrPayload_ = payload;
    qrSvg_ = services_.renderQrSvg ? services_.renderQrSvg(payload) : std::string();
  }
  return qrSvg_;
}

// Builds the whole view from current state each time; fields that do not apply keep their MenuView
// defaults.
MenuView MenuModel::view() const {
  CORVANE_ASSERT_ON(mainQueue_);
  MenuView view;
  const host::RemoteServer& server = *services_.server;
  const auto& clients = server.connectedClients();

  view.statusText = statusText();
  view.statusActive = server.isAnyStreaming() || !clients.empty();
  view.statusPrimary = !clients.empty();

  if (services_.updater) {
    const UpdateChecker& updater = *services_.updater;
    const UpdateStatus& status = updater.status();
    // Dismissing hides only the banner; the update row below still reports "updateAvailable".
    if (status.kind == UpdateStatus::Kind::updateAvailable && !updater.isBannerDismissed()) {
      view.bannerShown = true;
      if (status.update.version) view.bannerVersion = "v" + *status.update.version;
      view.bannerNotes = status.update.notes.value_or(
          "Download the latest Corvane Helper to stay in sync with your iPhone.");
    }
    switch (status.kind) {
      case UpdateStatus::Kind::idle: view.updateRow = "idle"; break;
      case UpdateStatus::Kind::checking: view.updateRow = "checking"; break;
      case UpdateStatus::Kind::upToDate: view.updateRow = "upToDate"; break;
      case UpdateStatus::Kind::failed:
        view.updateRow = "failed";
        view.updateMessage = status.message;
        break;
      case UpdateStatus::Kind::updateAvailable: view.updateRow = "updateAvailable"; break;
    }
    view.currentVersion = updater.currentVersion();
  } else {
    view.updateRow = "idle";
    view.currentVersion = server.currentHelperVersion();
  }

  view.qrSvg = qrSvgFor(server.pairingPayloadText());
  view.pairingCode = displayPairingCode(server.pairing().pairingCode());
  view.copiedCode = copiedCode_;
  view.confirmRotate = confirmRotate_;
  if (!server.localAddresses().empty()) {
    view.localAddress = server.localAddresses().front() + ":" + std::to_string(server.activePort());
  }
  view.copiedIP = copiedIP_;

  view.remoteAccessEnabled = server.remoteAccessEnabled();
  // The same words as the status output's "Remote access:" line.
  view.relayStateText = transport::relay::relayStateText(server.relayState());
  switch (server.relayState().kind) {
    case host::RelayConnectionState::Kind::disabled: view.relayStateKind = "disabled"; break;
    case host::RelayConnectionState::Kind::connecting: view.relayStateKind = "connecting"; break;
    case host::RelayConnectionState::Kind::connected: view.relayStateKind = "connected"; break;
    case host::RelayConnectionState::Kind::error: view.relayStateKind = "error"; break;
  }
  // Left at its default while remote access is off; copyRemoteID in perform() applies the same
  // condition.
  if (server.remoteAccessEnabled()) view.remoteID = protocol::formattedMacID(server.pairing().macID());
  view.copiedRemoteID = copiedRemoteID_;

  for (const auto& client : clients) {
    view.devices.push_back({client.id.toString(), client.name, client.isStreaming, client.isRemote});
  }
  view.showDisconnectAll = clients.size() >= 2;
  if (!clients.empty()) {
    view.textFocusStatus = server.textFocusStatus();
    // Depends on the wording of the server's status text: a message that no longer begins with
    // "Needs" would stop drawing attention.
    view.textFocusNeedsAttention = server.textFocusStatus().starts_with("Needs");
  }

  const host::PermissionMonitor& monitor = *server.permissionMonitor();
  const auto& permissions = monitor.permissions();
  const bool stale = monitor.screenRecordingStale();
  // A stale screen recording grant counts as missing. With both permissions granted but the
  // signature stale, both rows are still listed, and the second offers "Reset" instead of "Open".
  view.allPermissionsGranted = permissions.accessibility && permissions.screenRecording && !stale;
  if (!view.allPermissionsGranted) {
    MenuView::Permission input{"accessibility", "Accessibility", "cursor & keyboard · relaunch Helper after enabling",
                               permissions.accessibility, "Open", "openPermission", std::nullopt};
    // How to grant it comes from the desktop in use (X11, GNOME on Wayland,
    // or none found), after what the host says is missing.
    if (helpShown_.contains(input.key)) {
      std::string help = monitor.accessibilityStatus();
      const std::string how = monitor.accessibilityHelp();
      if (!help.empty() && !how.empty()) help += " ";
      help += how;
      if (!help.empty()) input.help = std::move(help);
    }
    MenuView::Permission screen{"screenRecording",
                                "Screen Recording",
                                stale ? "stale signature · click Reset to relaunch" : "stream this computer's display to iPhone",
                                permissions.screenRecording,
                                stale ? "Reset" : "Open",
                                stale ? "resetScreenRecording" : "openPermission",
                                std::nullopt};
    if (helpShown_.contains(screen.key) && !stale) {
      if (std::string how = monitor.screenCaptureHelp(); !how.empty()) screen.help = std::move(how);
    }
    view.permissions = {std::move(input), std::move(screen)};
  }

  view.launchAtLogin = launchAtLogin_;
  return view;
}

// The member pointers let one routine serve three buttons, each with its own flag and timer.
// Cancelling the earlier timer restarts the full delay: copying at 0 s and again at 1 s clears the
// flag at 2.5 s, not at 1.5 s.
void MenuModel::copy(const std::string& text, bool MenuModel::*flag, base::WorkItem MenuModel::*work) {
  if (services_.pasteboard) services_.pasteboard->writeText(text);
  this->*flag = true;
  (this->*work).cancel();
  this->*work = mainQueue_->asyncAfter(kCopiedFeedbackSeconds,
                                       base::weakCallback(weak_from_this(), [flag](MenuModel& self) {
                                         self.*flag = false;
                                         self.changed();
                                       }));
  changed();
}

void MenuModel::perform(const MenuAction& action) {
  CORVANE_ASSERT_ON(mainQueue_);
  host::RemoteServer& server = *services_.server;
  using Kind = MenuAction::Kind;
  switch (action.kind) {
    case Kind::copyCode:
      // Copies the code as the pairing object returns it, not the displayPairingCode() text shown
      // in the window.
      copy(server.pairing().pairingCode(), &MenuModel::copiedCode_, &MenuModel::copiedCodeWork_);
      break;
    case Kind::generateNewCode:
      // With a phone connected this only raises the question, and the rotation waits for the
      // rotate action. With none connected it rotates at once.
      if (!server.connectedClients().empty()) {
        confirmRotate_ = true;
        changed();
      } else {
        server.rotatePairing();
      }
      break;
    case Kind::cancelRotate:
      confirmRotate_ = false;
      changed();
      break;
    case Kind::rotate:
      // Only as the answer to the question; a stale page cannot rotate.
      if (!confirmRotate_) break;
      confirmRotate_ = false;
      // This only queues the render, so it runs after rotatePairing() has returned and shows the
      // closed question and the new state together.
      changed();
      server.rotatePairing();
      break;
    case Kind::copyAddress:
      if (!server.localAddresses().empty()) {
        copy(server.localAddresses().front() + ":" + std::to_string(server.activePort()), &MenuModel::copiedIP_,
             &MenuModel::copiedIPWork_);
      }
      break;
    case Kind::setRemoteAccess:
      // There is no changed() here; a redraw relies on the server notifying the observer added in
      // start().
      server.setRemoteAccessEnabled(action.flag);
      break;
    case Kind::copyRemoteID:
      if (server.remoteAccessEnabled()) {
        copy(protocol::formattedMacID(server.pairing().macID()), &MenuModel::copiedRemoteID_,
             &MenuModel::copiedRemoteIDWork_);
      }
      break;
    case Kind::disconnect:
      // The action carries the ID as text, so it is compared with each client's text form. An ID
      // that matches no client does nothing. The loop ends right after the disconnect, so it never
      // steps on through a list that call may have altered.
      for (const auto& client : server.connectedClients()) {
        if (client.id.toString() == action.argument) {
          server.disconnect(client.id);
          break;
        }
      }
      break;
    case Kind::disconnectAll:
      server.disconnectAll();
      break;
    case Kind::resetPermissions: {
      auto& monitor = *server.permissionMonitor();
      monitor.clearScreenRecordingVerification();
      monitor.resetPrivacyPermissions();
      monitor.screenRecordingDenied();
      server.relaunch();
      break;
    }
    case Kind::resetScreenRecording: {
      auto& monitor = *server.permissionMonitor();
      monitor.clearScreenRecordingVerification();
      monitor.resetPrivacyPermission("ScreenCapture");
      monitor.screenRecordingDenied();
      // Recorded before the relaunch, but view() shows this help only while the grant is not
      // stale.
      helpShown_.insert("screenRecording");
      server.relaunch();
      break;
    }
    case Kind::openPermission:
      // Only accessibility triggers a request; for any other key the action just opens the help.
      // Nothing in this class removes a key again, so opened help stays open for the model's
      // lifetime.
      if (action.argument == "accessibility") server.permissionMonitor()->requestAccessibilityIfMissing();
      helpShown_.insert(action.argument);
      changed();
      break;
    case Kind::checkForUpdates:
      if (services_.updater) services_.updater->checkNow(true);
      break;
    case Kind::downloadUpdate:
      if (services_.updater) services_.updater->openDownloadPage();
      break;
    case Kind::dismissBanner:
      if (services_.updater) services_.updater->dismissBanner();
      break;
    case Kind::setLaunchAtLogin:
      if (services_.loginItem) {
        services_.loginItem->setEnabled(action.flag);
        // Whatever the change did, the checkbox shows what the desktop has.
        launchAtLogin_ = services_.loginItem->isEnabled();
      }
      changed();
      break;
    case Kind::quit:
      if (onQuitRequested) onQuitRequested();
      break;
  }
}

}  // namespace corvane::shell
