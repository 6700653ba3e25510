/*
 * Joins the helper's components to its sessions on the main queue. Component callbacks and the
 * permission poll change fields here; notifyObservers tells the window and broadcast tells the
 * control sessions. Connections from the listener and channels from the relay bridge both end in
 * registerSession, and a session leaves sessions_ through its onClose. A shared_ptr must own the
 * server before start() runs, because the callbacks installed there are built on weak_from_this().
 * The order inside start() matters: components come first, then identity and settings, then the
 * callbacks, and only then the listener and the relay that rely on them.
 */
#include "host/remote_server.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/assert_on.hpp"
#include "base/version.hpp"
#include "base/weak.hpp"
#include "context/app_controller.hpp"
#include "context/front_app_monitor.hpp"
#include "context/laser_overlay.hpp"
#include "context/presenter_controller.hpp"
#include "context/text_focus_monitor.hpp"
#include "host/client_session.hpp"
#include "host/display_registry.hpp"
#include "host/endpoint_settings.hpp"
#include "host/local_addresses.hpp"
#include "base/localized_standard_compare.hpp"
#include "host/permission_monitor.hpp"
#include "input/input_injector.hpp"
#include "platform/host_info.hpp"
#include "platform/settings_store.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "system/input_source_switcher.hpp"
#include "system/system_actions.hpp"
#include "system/url_opener.hpp"
#include "system/volume_control.hpp"
#include "transport/local_channel_parameters.hpp"

namespace corvane::host {

namespace server = protocol::server;

// The runtime must not be null, as it is dereferenced here. pairing_ only receives the keychain at
// this point; the code and keys are loaded in start().
RemoteServer::RemoteServer(const platform::Environment& environment, HostFactories factories)
    : environment_(environment),
      factories_(std::move(factories)),
      mainQueue_(environment.runtime->mainQueue()),
      pairing_(environment.storage.keychain),
      permissions_(std::make_shared<PermissionMonitor>(*environment.runtime, environment.desktop.privacy)),
      displays_(DisplayRegistry::create(*environment.runtime, environment.input, environment.capture.screenCapture)),
      activePort_(protocol::kDefaultPort) {}

// Components that start() makes may still be null here, hence the checks; displays_ exists from
// construction on. Weak pointers to the server have already expired by now, so a handler that
// locks one finds nothing.
RemoteServer::~RemoteServer() {
  // The relay bridge goes quiet first (its callbacks point back here); the
  // listener stops advertising, the permission poll and the display watch end.
  if (relayBridge_) {
    // Both handlers are cleared before disable(), so that shutting the bridge down cannot report a
    // state or hand over a channel.
    relayBridge_->onStateChange = nullptr;
    relayBridge_->onIncomingChannel = nullptr;
    relayBridge_->disable();
  }
  permissionTimer_.cancel();
  displays_->stop();
  if (listener_) listener_->cancel();
  if (inputSources_) inputSources_->stop();
  if (apps_) apps_->stop();
  if (frontAppMonitor_) frontAppMonitor_->stop();
}

// --- Observation -------------------------------------------------------------

RemoteServer::ObserverId RemoteServer::addObserver(std::function<void()> observer) {
  // Ids start at 1 and only count up, so the id of a removed observer is not handed out again to a
  // later one.
  const ObserverId id = nextObserverId_++;
  observers_.push_back({id, std::move(observer)});
  return id;
}

void RemoteServer::removeObserver(ObserverId id) {
  // An unknown or already removed id erases nothing.
  std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

void RemoteServer::notifyObservers() {
  // An observer may add or remove observers while it runs.
  const auto snapshot = observers_;
  // Because of the copy, an observer removed during this round is still called once more if its
  // turn had not come, and one added during the round waits for the next change.
  for (const auto& observer : snapshot) {
    if (observer.callback) observer.callback();
  }
}

// --- Start-up ----------------------------------------------------------------

void RemoteServer::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  // 1. Initial state.
  status_ = std::string(kStatusStarting);
  // The permission and display callbacks are not installed until step 8, so what is read here
  // reaches the window through a later notification, at the latest the one that ends start().
  permissions_->readInitial();
  displays_->start();
  activePort_ = protocol::kDefaultPort;

  // 2-3. Components (application controller, front-app and text-focus
  // monitors, presenter, laser) and machine facts.
  auto& runtime = *environment_.runtime;
  apps_ = context::AppController::create(runtime, environment_.desktop.applications, environment_.input.displayLayout);
  frontAppMonitor_ = std::make_shared<context::FrontAppMonitor>(environment_.desktop.applications);
  textFocusMonitor_ = context::TextFocusMonitor::create(
      runtime, {environment_.context.accessibility, environment_.context.windowFrames,
                environment_.desktop.applications, environment_.input.displayLayout});
  presenter_ = context::PresenterController::create(runtime, environment_.desktop.applications,
                                                    environment_.context.presentation);
  laser_ = context::LaserOverlay::create(runtime, environment_.context.laserWindow, environment_.input.displayLayout);
  injector_ = input::InputInjector::create(runtime, environment_.input, displays_);
  // The injector must exist before this: the key callback takes a weak pointer to injector_, and
  // one taken from a null pointer would stay empty and drop each key press.
  systemActions_ = std::make_shared<system::SystemActions>(
      runtime, environment_.system,
      base::weakCallback(
          std::weak_ptr<input::InputInjector>(injector_),
          [](input::InputInjector& injector, std::uint16_t keyCode, const std::vector<protocol::Modifier>& modifiers) {
            injector.pressKey(keyCode, modifiers);
          }));
  volume_ = std::make_shared<system::VolumeControl>(environment_.system.audioOutput);
  urlOpener_ = std::make_shared<system::UrlOpener>(environment_.system.workspace);
  inputSources_ = system::InputSourceSwitcher::create(runtime, environment_.system.inputSources);
  // Set before start() of the switcher, so a change reported from then on is picked up.
  inputSources_->onInputSourcesChanged =
      base::weakCallback(weak_from_this(), [](RemoteServer& self) { self.refreshInputSources(); });
  inputSources_->start();
  if (environment_.desktop.hostInfo) {
    std::string name = environment_.desktop.hostInfo->localizedName();
    // An empty host name falls back to "Mac". This has to be settled before step 9, because
    // startListener advertises the service under macName_.
    macName_ = name.empty() ? "Mac" : std::move(name);
  }
  currentHelperVersion_ = base::kHelperVersion;
  if (currentHelperVersion_.empty()) currentHelperVersion_ = "1.0";

  // 4. Pairing identity.
  pairing_.load();

  // 5. The remote-access switch (reading it does not write it back).
  if (const auto& settings = environment_.storage.settings) {
    // A missing key counts as off, and without a settings store the field keeps its default, also
    // off. Step 10 acts on this value, so it is read first.
    remoteAccessEnabled_ = settings->boolValue(std::string(protocol::kRemoteAccessEnabledKey)).value_or(false);
  }

  // 6. Local addresses.
  refreshLocalAddresses();

  // 7. The first display enumeration (it completes later) and the keyboard
  // input sources.
  mainQueue_->async(base::weakCallback(weak_from_this(), [](RemoteServer& self) { self.refreshDisplays(); }));
  // Runs at once, while the display refresh above waits in the queue until start() has returned.
  // No session exists yet, so the broadcast reaches nobody; the call is there to fill the language
  // fields.
  refreshInputSources();

  // 8. Component callbacks and observers.
  installComponentCallbacks();

  // 9. The local listener.
  startListener(protocol::kDefaultPort);

  // 10. Remote access.
  applyRemoteAccess();

  // 11. The permission poll, and the accessibility prompt when input cannot
  // be posted.
  startPermissionPoll();
  notifyObservers();
}

void RemoteServer::installComponentCallbacks() {
  // The components are owned by the server, so a strong pointer in their callbacks would form a
  // cycle and keep both alive.
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  apps_->onRunningAppsChanged = base::weakCallback(weak, [](RemoteServer& self) {
    const bool anyControl = std::any_of(self.sessions_.begin(), self.sessions_.end(), [](const auto& session) {
      return session->role() == protocol::ChannelRole::control;
    });
    // Without a phone in control nobody would receive the list, so the applications are not even
    // gathered.
    if (!anyControl) return;
    self.apps_->requestApps(false, base::weakCallback(self.weak_from_this(),
                                                      [](RemoteServer& server, std::vector<protocol::AppInfo> running,
                                                         std::optional<std::vector<protocol::AppInfo>>) {
                                                        // The second list is ignored and sent as nullopt:
                                                        // this message only updates the running
                                                        // applications.
                                                        server.broadcast(server::Apps{std::move(running), std::nullopt});
                                                      }));
  });
  // The user brought an application forward on this machine: the stream
  // follows it, as when the pointer crosses onto another display.
  apps_->onActiveAppDisplayChanged =
      base::weakCallback(weak, [](RemoteServer& self, std::uint32_t display) { self.adoptDisplay(display); });
  // Started after its two handlers are in place, so an event that arrives right away is not lost.
  apps_->start();
  // A change of the published permissions goes to the window and the phones; a change of status
  // alone, handled below, goes to the window only.
  permissions_->onPermissionsChanged = base::weakCallback(weak, [](RemoteServer& self) {
    self.notifyObservers();
    self.broadcast(server::Permissions{self.permissions_->permissions()});
  });
  permissions_->onStatusChanged = base::weakCallback(weak, [](RemoteServer& self) { self.notifyObservers(); });
  // Queued instead of called directly, so the monitor finishes the call that reported the grant
  // before refreshDisplays asks it for the preflight again.
  permissions_->onScreenRecordingGranted = base::weakCallback(weak, [](RemoteServer& self) {
    // The capture service can now name and measure the displays.
    self.mainQueue_->async(
        base::weakCallback(self.weak_from_this(), [](RemoteServer& server) { server.refreshDisplays(); }));
  });
  displays_->onLayoutChanged = base::weakCallback(weak, [](RemoteServer& self) { self.refreshDisplays(); });
  displays_->onPointerEnteredDisplay =
      base::weakCallback(weak, [](RemoteServer& self, std::uint32_t display) { self.adoptDisplay(display); });
  frontAppMonitor_->onChange = base::weakCallback(
      weak, [](RemoteServer& self, const protocol::FrontAppInfo& info) { self.broadcast(server::FrontApp{info}); });
  frontAppMonitor_->start();
  // The other components' callbacks are installed here once they exist in
  // this build. [relay bridge]

  // [text focus] Wanted while a phone is in control; fractions of the active
  // display (the main display once the server is gone).
  textFocusMonitor_->isNeeded = [weak] {
    // Evaluated anew on each call, so it follows sessions that come and go without being told.
    // Once the server is gone the answer is false.
    auto self = weak.lock();
    return self && std::ranges::any_of(self->sessions_, [](const std::shared_ptr<ClientSession>& session) {
             return session->role() == protocol::ChannelRole::control;
           });
  };
  textFocusMonitor_->displayID = [weak, layout = environment_.input.displayLayout]() -> platform::DisplayId {
    if (auto self = weak.lock()) return self->displays_->activeDisplayID();
    // The layout is captured by itself, so this fallback works without the server; with no layout
    // either, the answer is 0.
    return layout ? layout->mainDisplay() : 0;
  };
  textFocusMonitor_->onChange = base::weakCallback(
      weak, [](RemoteServer& self, const protocol::TextFocusInfo& info) { self.broadcast(server::TextFocus{info}); });
  // The line is shown in the window only; publish drops a repeated one without waking the
  // observers.
  textFocusMonitor_->onStatus = base::weakCallback(
      weak, [](RemoteServer& self, const std::string& line) { self.publish(self.textFocusStatus_, line); });
  textFocusMonitor_->start();

  // [presenter]
  presenter_->pressKey = base::weakCallback(std::weak_ptr<input::InputInjector>(injector_),
                                            [](input::InputInjector& injector, const auto& key) {
                                              injector.pressKey(key.keyCode, key.modifiers);
                                            });
}

void RemoteServer::startPermissionPoll() {
  // Cancelling first means a second call replaces the timer and does not leave two polls running.
  permissionTimer_.cancel();
  permissionTimer_ = mainQueue_->scheduleRepeating(kPermissionPollSeconds, kPermissionPollSeconds, 0.1,
                                                   base::weakCallback(weak_from_this(), [](RemoteServer& self) {
                                                     // What changed comes back through the monitor's
                                                     // callbacks installed above, so a tick that finds
                                                     // nothing new sends nothing.
                                                     self.refreshPermissions();
                                                     self.refreshLocalAddresses();
                                                   }));
  // Where the host has a prompt it shows it now; the answer says what is
  // missing either way.
  permissions_->requestAccessibilityIfMissing();
}

// --- Listener ----------------------------------------------------------------

void RemoteServer::startListener(std::optional<std::uint16_t> port) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Dropping the old listener here also makes its late reports fail the identity check in
  // handleListenerState.
  if (listener_) {
    listener_->cancel();
    listener_.reset();
    // The ready line named the listener that is gone; until the new one is
    // ready, a pairing URL built from it would point at a closed port.
    if (status_.starts_with(kStatusReadyPrefix)) publish(status_, std::string(kStatusStarting));
  }
  if (!environment_.network.listenerFactory) return;

  // The channel parameters are built from the current pairing code, so a running listener keeps
  // the code it was made with. A new code takes effect only through a new listener, which is why
  // rotatePairing calls this method.
  platform::ListenerParameters parameters = transport::localChannelParameters(pairing_.pairingCode());
  parameters.port = port;
  parameters.serviceName = macName_;
  parameters.serviceType = std::string(protocol::kServiceType);

  auto made = environment_.network.listenerFactory->makeListener(parameters);
  if (auto* error = std::get_if<platform::NetworkError>(&made)) {
    // A listener that cannot be made at all is reported and not retried here, unlike one that
    // fails after it was started.
    publish(status_, std::string(kStatusFailedPrefix) + error->description);
    return;
  }
  platform::ListenerPtr listener = std::get<platform::ListenerPtr>(std::move(made));
  if (!listener) return;

  std::weak_ptr<RemoteServer> weakSelf = weak_from_this();
  std::weak_ptr<platform::Listener> weakListener = listener;
  // The handler is stored in the listener, so it holds the listener weakly to avoid a cycle. It
  // also remembers the port that was asked for, since the reaction to a failure depends on it.
  listener->setStateHandler([weakSelf, weakListener, port](const platform::ListenerState& state) {
    auto self = weakSelf.lock();
    // This strong reference keeps the listener alive during the call: on failure
    // handleListenerState may replace listener_ and so drop the server's own reference.
    auto reporting = weakListener.lock();
    if (self && reporting) self->handleListenerState(state, reporting.get(), port);
  });
  listener->setNewConnectionHandler(base::weakCallback(
      weakSelf,
      [](RemoteServer& self, platform::ConnectionPtr connection) { self.handleNewConnection(std::move(connection)); }));
  // Assigned before start(), because handleListenerState ignores reports from a listener that is
  // not listener_; a report during start() would otherwise be lost.
  listener_ = listener;
  listener->start(mainQueue_);
}

void RemoteServer::handleListenerState(const platform::ListenerState& state, const platform::Listener* listener,
                                       std::optional<std::uint16_t> requestedPort) {
  // A replaced listener may still report; only the current one counts.
  if (listener != listener_.get()) return;
  const std::string description = state.error ? state.error->description : std::string();
  switch (state.kind) {
    case platform::ListenerState::Kind::ready: {
      // A report with port 0 carries no port number and is taken as the default port.
      const std::uint16_t port = state.port != 0 ? state.port : protocol::kDefaultPort;
      std::string status = std::string(kStatusReadyPrefix) + std::to_string(port);
      // A repeated ready report changes nothing and stays silent. For port 5000 the status is
      // "Ready · port 5000", and both it and activePort_ must match.
      if (activePort_ == port && status_ == status) break;
      // Both fields are set before the single notification. With two publish calls an observer
      // could build a pairing URL from the new status and the old port.
      activePort_ = port;
      status_ = std::move(status);
      notifyObservers();
      break;
    }
    case platform::ListenerState::Kind::waiting:
      // The listener is kept; a later ready report from it replaces this text.
      publish(status_, std::string(kStatusWaitingPrefix) + description);
      break;
    case platform::ListenerState::Kind::failed:
      // The fallback cannot loop tightly: a failure on a given port asks for any port, and a
      // failure there, with requestedPort empty, waits kListenerRetrySeconds before trying the
      // default port again.
      if (requestedPort) {
        // The port is probably taken: let the system pick one at once.
        startListener(std::nullopt);
      } else {
        publish(status_, std::string(kStatusNetworkErrorPrefix) + description);
        mainQueue_->asyncAfter(kListenerRetrySeconds, base::weakCallback(weak_from_this(), [](RemoteServer& self) {
                                 self.startListener(protocol::kDefaultPort);
                               }));
      }
      break;
    case platform::ListenerState::Kind::setup:
    case platform::ListenerState::Kind::cancelled:
      break;
  }
}

void RemoteServer::handleNewConnection(platform::ConnectionPtr connection) {
  // Without a channel factory local connections are unavailable, so the connection is cancelled at
  // once and not left open with no owner.
  if (!factories_.makeLocalChannel) {
    if (connection) connection->cancel();
    return;
  }
  auto channel = factories_.makeLocalChannel(std::move(connection), runtime().makeQueue("pallimo.client-net"));
  // A null channel means the factory gave up on this connection, and no session is made.
  if (!channel) return;
  registerSession(ClientSession::create(std::move(channel), weak_from_this(), runtime()));
}

// --- Sessions ----------------------------------------------------------------

void RemoteServer::registerSession(std::shared_ptr<ClientSession> session) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!session) return;
  std::weak_ptr<RemoteServer> weakSelf = weak_from_this();
  std::weak_ptr<ClientSession> weakSession = session;
  // The session stores this handler, so capturing the session strongly would make it own itself
  // and never be freed.
  session->onClose = [weakSelf, weakSession] {
    auto self = weakSelf.lock();
    auto closed = weakSession.lock();
    if (!self || !closed) return;
    // The local pointer `closed` keeps the session alive while its entry is erased and the rows
    // are rebuilt.
    std::erase_if(self->sessions_, [&](const auto& s) { return s == closed; });
    self->refreshConnectedClients();
  };
  // Added before start(), so a session that calls back into the server while starting is already
  // in the list.
  sessions_.push_back(session);
  session->start();
}

// Works in two passes, with the device name linking a phone's sessions. The first collects the
// names that stream or come through the relay, the second makes the rows. A phone "A" with one
// control session and one streaming video session gives a single row "A" with isStreaming set.
void RemoteServer::refreshConnectedClients() {
  std::set<std::string> streaming;
  std::set<std::string> remote;
  for (const auto& session : sessions_) {
    if (session->role() == protocol::ChannelRole::video && session->hasStreamer()) {
      streaming.insert(session->deviceName());
    }
    if (session->role() == protocol::ChannelRole::control && session->channel().isRemote()) {
      // One relayed control session marks the whole phone as remote, even if the row itself is
      // built from an earlier local one.
      remote.insert(session->deviceName());
    }
  }

  std::vector<ConnectedClientInfo> rows;
  std::set<std::string> seen;
  for (const auto& session : sessions_) {
    if (session->role() != protocol::ChannelRole::control) continue;
    // insert reports false for a name already seen, so the earliest control session supplies the
    // id and the connection time.
    if (!seen.insert(session->deviceName()).second) continue;
    rows.push_back({session->id(), session->deviceName(), session->connectedAt(),
                    streaming.contains(session->deviceName()), remote.contains(session->deviceName())});
  }
  // A stable sort keeps names that compare equal in arrival order, so rows do not swap places
  // between refreshes.
  std::stable_sort(rows.begin(), rows.end(), [](const ConnectedClientInfo& a, const ConnectedClientInfo& b) {
    return base::localizedStandardCompare(a.name, b.name) < 0;
  });
  publish(connectedClients_, std::move(rows));
}

void RemoteServer::broadcast(const protocol::ServerMessage& message) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Walks the live list, not a copy, so send() must not add or remove sessions before it returns.
  for (const auto& session : sessions_) {
    if (session->role() == protocol::ChannelRole::control) session->channel().send(message);
  }
}

void RemoteServer::disconnect(const base::Uuid& clientID) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id() == clientID; });
  if (it == sessions_.end()) return;
  // Copied, because the name is still compared after the session it came from may have been
  // closed. It widens the request from one session to the phone's video sessions as well.
  const std::string name = (*it)->deviceName();
  // Closing reports back later through onClose; iterate over a copy anyway.
  const auto snapshot = sessions_;
  for (const auto& session : snapshot) {
    if (session->deviceName() == name) session->channel().close();
  }
}

void RemoteServer::disconnectAll() {
  const auto snapshot = sessions_;
  for (const auto& session : snapshot) session->channel().close();
}

bool RemoteServer::isAnyStreaming() const {
  // Reads the published rows, not the sessions: a stream counts only if its phone also has a
  // control session, and only as of the last refreshConnectedClients.
  return std::any_of(connectedClients_.begin(), connectedClients_.end(),
                     [](const ConnectedClientInfo& row) { return row.isStreaming; });
}

// --- Pairing, remote access, relaunch ------------------------------------------

void RemoteServer::rotatePairing() {
  CORVANE_ASSERT_ON(mainQueue_);
  // Must come first, since the steps below read the new values: startListener takes the new code
  // and applyRemoteAccess the new relay key. Sessions paired with the old code are closed in
  // between.
  pairing_.rotate();
  notifyObservers();
  disconnectAll();
  startListener(protocol::kDefaultPort);
  applyRemoteAccess();
}

void RemoteServer::setRemoteAccessEnabled(bool enabled) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Without a settings store the switch still works, but only for this run.
  if (const auto& settings = environment_.storage.settings) {
    settings->setBool(std::string(protocol::kRemoteAccessEnabledKey), enabled);
  }
  publish(remoteAccessEnabled_, enabled);
  // Applied even when the value did not change, so setting it again configures or disables the
  // bridge again.
  applyRemoteAccess();
}

void RemoteServer::applyRemoteAccess() {
  // The configuration is recorded even when no bridge can be made. It is assigned without publish,
  // so observers are not told of it.
  if (remoteAccessEnabled_) {
    relayConfiguration_ = RelayConfiguration{true, protocol::normalizeCode(pairing_.macID()), pairing_.relayKey()};
  } else {
    relayConfiguration_ = RelayConfiguration{};
  }
  const auto& relay = environment_.relay;
  // The bridge is made once, even while remote access is off, and needs both web sockets and
  // crypto. The path monitor and wake observer are passed on as they are, present or not.
  if (!relayBridge_ && relay.webSockets && relay.crypto) {
    transport::relay::MacRelayBridgeServices services;
    services.runtime = environment_.runtime;
    services.webSockets = relay.webSockets;
    services.crypto = relay.crypto;
    services.pathMonitor = relay.pathMonitor;
    services.wakeObserver = relay.wakeObserver;
    // A function and not a fixed string, so the address is read from the settings whenever the
    // bridge asks for it.
    services.webSocketBaseURL = [settings = environment_.storage.settings] {
      return settings ? relayWebSocketBaseURL(*settings) : std::string();
    };
    relayBridge_ = std::make_shared<transport::relay::MacRelayBridge>(std::move(services));
    relayBridge_->onStateChange = [weak = weak_from_this()](RelayConnectionState state) {
      auto self = weak.lock();
      if (!self) return;
      self->publish(self->relayState_, std::move(state));
    };
    relayBridge_->onIncomingChannel = [weak = weak_from_this()](std::shared_ptr<transport::PeerChannel> channel) {
      auto self = weak.lock();
      if (!self || !channel) return;
      // From here on a relayed phone is an ordinary session; it differs from a local one only in
      // what its channel reports.
      self->registerSession(ClientSession::create(std::move(channel), weak, self->runtime()));
    };
  }
  if (!relayBridge_) return;
  if (remoteAccessEnabled_) {
    // Also reached from rotatePairing, which is how an existing bridge learns the new key.
    relayBridge_->configure(pairing_.macID(), pairing_.relayKey());
  } else {
    relayBridge_->disable();
  }
}

std::string RemoteServer::pairingPayloadText() const {
  protocol::PairingPayload payload;
  payload.name = macName_;
  // Only the first address goes into the URL; with none known the host keeps its default.
  if (!localAddresses_.empty()) payload.host = localAddresses_.front();
  // The port the listener reported, which differs from the default when the system had to pick
  // one.
  payload.port = activePort_;
  payload.code = pairing_.pairingCode();
  // The relay identity is included only while remote access is on, so a code shown with the switch
  // off pairs for local use alone.
  if (remoteAccessEnabled_) {
    payload.macID = pairing_.macID();
    payload.relayKey = pairing_.relayKey();
  }
  return protocol::pairingURL(payload);
}

void RemoteServer::relaunch() {
  CORVANE_ASSERT_ON(mainQueue_);
  // Does nothing until the application has installed its handler.
  if (onRelaunchRequested) onRelaunchRequested();
}

// --- Permissions ------------------------------------------------------------------

void RemoteServer::refreshPermissions() {
  CORVANE_ASSERT_ON(mainQueue_);
  permissions_->refresh();
}

// --- Displays -----------------------------------------------------------------------

void RemoteServer::refreshDisplays() {
  CORVANE_ASSERT_ON(mainQueue_);
  // The preflight answer is taken now, while the result arrives later and may find the server
  // gone, hence the weak callback.
  displays_->enumerate(
      permissions_->screenCapturePreflight(),
      base::weakCallback(weak_from_this(), [](RemoteServer& self, streaming::DisplayEnumeration result) {
        self.applyDisplayEnumeration(std::move(result.displays), result.permissionNeedsReset, result.captureVerified);
      }));
}

void RemoteServer::applyDisplayEnumeration(std::vector<protocol::DisplayInfo> displays, bool permissionNeedsReset,
                                           bool captureVerified) {
  // A refusal outranks a success, and with neither flag set the monitor's view stays as it was.
  if (permissionNeedsReset) {
    permissions_->screenRecordingDenied();
  } else if (captureVerified) {
    permissions_->markScreenRecordingVerified();
  }
  displays_->replaceDisplays(std::move(displays));
  notifyObservers();
  // Read back after replaceDisplays, so the phones get the active display as repaired against the
  // new list, not one that may have disappeared.
  broadcast(server::Displays{displays_->displays(), displays_->activeDisplayID()});
}

void RemoteServer::selectDisplay(std::uint32_t id) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Must be compared before select(), which makes `id` the active display; afterwards the two
  // would be equal each time.
  const bool changed = id != displays_->activeDisplayID();
  if (!displays_->select(id)) return;
  // Warps to the display's centre (the main display's when it is gone),
  // trusts that point and posts one motion with no delta, so that
  // applications see the pointer arrive.
  if (injector_) injector_->centerPointer(id);
  // Choosing the display that is already active does not wake the window, but the phones still get
  // both messages and the streams are still applied again, as the pointer has moved to the centre.
  if (changed) notifyObservers();
  broadcast(server::Displays{displays_->displays(), id});
  broadcast(server::Cursor{0.5, 0.5});
  moveStreamsTo(id);
}

void RemoteServer::adoptDisplay(std::uint32_t id) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Stops here when the display is not a new one. The pointer warp in selectDisplay can be
  // reported as entering that display, and this check keeps it from sending everything twice.
  if (!displays_->adopt(id)) return;
  notifyObservers();
  broadcast(server::Displays{displays_->displays(), id});
  server::Cursor cursor{0.5, 0.5};
  if (injector_) {
    // The pointer was not moved by the server, so its real position is sent; the centre is only
    // the value used without an injector.
    const auto position = injector_->normalizedCursorPosition();
    cursor = {position.x, position.y};
  }
  broadcast(cursor);
  moveStreamsTo(id);
}

void RemoteServer::setActiveDisplayID(std::uint32_t display) {
  CORVANE_ASSERT_ON(mainQueue_);
  // Neither broadcasts nor calls moveStreamsTo: the stream itself is the caller, and moving
  // streams from here would apply settings to it again.
  if (displays_->setActiveDisplayID(display)) notifyObservers();
}

void RemoteServer::moveStreamsTo(std::uint32_t id) {
  // applyStreamSettings may reach back into the server; walk a copy.
  const auto snapshot = sessions_;
  for (const auto& session : snapshot) {
    // A video session without stored settings has not asked for a stream yet, so there is nothing
    // to move.
    if (session->role() != protocol::ChannelRole::video || !session->lastStreamSettings()) continue;
    // Starts from a copy of the last settings, so everything but the display stays as the phone
    // asked for it.
    protocol::StreamSettings settings = *session->lastStreamSettings();
    settings.displayID = id;
    session->applyStreamSettings(std::move(settings));
  }
}

// --- Local addresses ------------------------------------------------------------------

void RemoteServer::refreshLocalAddresses() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!environment_.network.networkInterfaces) return;
  // Runs on each poll tick, but publish compares the lists, so observers hear only of a real
  // change.
  publish(localAddresses_, listLocalAddresses(*environment_.network.networkInterfaces));
}

// --- Keyboard input sources ----------------------------------------------------

void RemoteServer::refreshInputSources() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!inputSources_) return;
  auto languages = inputSources_->keyboardLanguages();
  // Both the list and the selected language must match to stay silent; switching between two
  // installed languages changes only the second.
  if (languages.languages == inputSourceLanguages_ && languages.active == activeInputSourceLanguage_) return;
  // The fields are updated before the broadcast because the message is built from them.
  inputSourceLanguages_ = std::move(languages.languages);
  activeInputSourceLanguage_ = std::move(languages.active);
  broadcast(server::InputSources{inputSourceLanguages_, activeInputSourceLanguage_});
  notifyObservers();
}

void RemoteServer::switchInputSource(const std::string& code) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (inputSources_) inputSources_->selectInputSource(code);
  // Read back after a short delay, as an immediate read could still return the old source. If the
  // switcher's own callback has refreshed the fields by then, this second refresh finds no
  // difference and sends nothing.
  mainQueue_->asyncAfter(kInputSourceRefreshDelay,
                         base::weakCallback(weak_from_this(), [](RemoteServer& self) { self.refreshInputSources(); }));
}

}  // namespace corvane::host
