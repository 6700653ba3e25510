#include "host/remote_server.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/version.hpp"
#include "host/client_session.hpp"
#include "host/localized_standard_compare.hpp"
#include "input/input_injector.hpp"
#include "platform/display_layout.hpp"
#include "platform/host_info.hpp"
#include "platform/keychain.hpp"
#include "platform/settings_store.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/local_channel_parameters.hpp"

namespace corvane::host {

namespace {

using platform::Keychain;
using ReadStatus = Keychain::ReadResult::Status;

// Counts characters, not bytes, so that a stored code is judged by what a
// person would count.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

RemoteServer::RemoteServer(const platform::Environment& environment, HostFactories factories)
    : environment_(environment),
      factories_(std::move(factories)),
      mainQueue_(environment.runtime->mainQueue()),
      activePort_(protocol::kDefaultPort) {}

RemoteServer::~RemoteServer() {
  // The relay bridge is released with its owner; the listener stops
  // advertising here, the permission poll and the display watch end.
  stopHostState();
  if (listener_) listener_->cancel();
  if (injector_) injector_->stop();
}

// --- Observation -------------------------------------------------------------

RemoteServer::ObserverId RemoteServer::addObserver(std::function<void()> observer) {
  const ObserverId id = nextObserverId_++;
  observers_.push_back({id, std::move(observer)});
  return id;
}

void RemoteServer::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

void RemoteServer::notifyObservers() {
  // An observer may add or remove observers while it runs.
  const auto snapshot = observers_;
  for (const auto& observer : snapshot) {
    if (observer.callback) observer.callback();
  }
}

// --- Start-up ----------------------------------------------------------------

void RemoteServer::start() {
  // 1. Initial state.
  status_ = std::string(kStatusStarting);
  readInitialPermissions();
  activeDisplayID_ = mainDisplayID();
  activePort_ = protocol::kDefaultPort;

  // 2-3. Components, machine facts. The other shared components (app
  // controller, monitors, presenter, laser, relay bridge) are created here
  // once they exist in this build.
  injector_ = input::InputInjector::create(environment_);
  injector_->setActiveDisplayID(activeDisplayID_);
  injector_->onInputSourcesChanged = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshInputSources();
  };
  injector_->start();
  if (environment_.hostInfo) {
    std::string name = environment_.hostInfo->localizedName();
    macName_ = name.empty() ? "Mac" : std::move(name);
  }
  currentHelperVersion_ = base::kHelperVersion;
  if (currentHelperVersion_.empty()) currentHelperVersion_ = "1.0";

  // 4. Pairing identity.
  loadPairingIdentity();

  // 5. The remote-access switch (reading it does not write it back).
  if (environment_.settings) {
    remoteAccessEnabled_ =
        environment_.settings->boolValue(std::string(protocol::kRemoteAccessEnabledKey)).value_or(false);
  }

  // 6. Local addresses.
  refreshLocalAddresses();

  // 7. The first display enumeration (it completes later) and the keyboard
  // input sources.
  mainQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshDisplays();
  });
  refreshInputSources();

  // 8. Component callbacks and observers. The other components' callbacks
  // are installed here once they exist in this build.
  installDisplayObservers();

  // 9. The local listener.
  startListener(protocol::kDefaultPort);

  // 10. Remote access.
  applyRemoteAccess();

  // 11. The permission poll, and the accessibility prompt when input cannot
  // be posted.
  startPermissionPoll();
  notifyObservers();
}

void RemoteServer::loadPairingIdentity() {
  const auto& keychain = environment_.keychain;
  auto read = [&](std::string_view account) {
    return keychain ? keychain->read(std::string(account)) : Keychain::ReadResult{ReadStatus::failed, {}};
  };
  auto write = [&](const std::string& value, std::string_view account) {
    if (keychain) keychain->write(value, std::string(account));
  };

  // Pairing code. A value that cannot be used, or an item that could not be
  // read, is replaced only when a second read proves the item is there to be
  // overwritten: a keychain that is unavailable right now must not lose the
  // code a phone still holds.
  {
    const auto first = read(protocol::kPairingCodeAccount);
    if (first.status == ReadStatus::found && characterCount(first.value) == protocol::kPairingCodeLength) {
      pairingCode_ = first.value;
    } else {
      pairingCode_ = protocol::generatePairingCode();
      if (first.status == ReadStatus::notFound) {
        write(pairingCode_, protocol::kPairingCodeAccount);
      } else if (read(protocol::kPairingCodeAccount).status == ReadStatus::found) {
        write(pairingCode_, protocol::kPairingCodeAccount);
      }
    }
  }

  // Remote ID.
  {
    const auto stored = read(protocol::kMacIDAccount);
    std::string normalized =
        stored.status == ReadStatus::found ? protocol::normalizeCode(stored.value) : std::string();
    if (stored.status == ReadStatus::found && characterCount(normalized) == protocol::kMacIDLength) {
      macID_ = std::move(normalized);
    } else {
      macID_ = protocol::generateMacID();
      if (stored.status != ReadStatus::failed) write(macID_, protocol::kMacIDAccount);
    }
  }

  // Relay key.
  {
    const auto stored = read(protocol::kRelayKeyAccount);
    if (stored.status == ReadStatus::found && protocol::isValidRelayKey(stored.value)) {
      relayKey_ = stored.value;
    } else {
      relayKey_ = protocol::generateRelayKey();
      if (stored.status != ReadStatus::failed) write(relayKey_, protocol::kRelayKeyAccount);
    }
  }
}

// --- Listener ----------------------------------------------------------------

void RemoteServer::startListener(std::optional<std::uint16_t> port) {
  if (listener_) {
    listener_->cancel();
    listener_.reset();
    // The ready line named the listener that is gone; until the new one is
    // ready, a pairing URL built from it would point at a closed port.
    if (status_.starts_with(kStatusReadyPrefix)) publish(status_, std::string(kStatusStarting));
  }
  if (!environment_.listenerFactory) return;

  platform::ListenerParameters parameters = transport::localChannelParameters(pairingCode_);
  parameters.port = port;
  parameters.serviceName = macName_;
  parameters.serviceType = std::string(protocol::kServiceType);

  auto made = environment_.listenerFactory->makeListener(parameters);
  if (auto* error = std::get_if<platform::NetworkError>(&made)) {
    publish(status_, std::string(kStatusFailedPrefix) + error->description);
    return;
  }
  platform::ListenerPtr listener = std::get<platform::ListenerPtr>(std::move(made));
  if (!listener) return;

  std::weak_ptr<RemoteServer> weakSelf = weak_from_this();
  std::weak_ptr<platform::Listener> weakListener = listener;
  listener->setStateHandler([weakSelf, weakListener, port](const platform::ListenerState& state) {
    auto self = weakSelf.lock();
    auto reporting = weakListener.lock();
    if (self && reporting) self->handleListenerState(state, reporting.get(), port);
  });
  listener->setNewConnectionHandler([weakSelf](platform::ConnectionPtr connection) {
    if (auto self = weakSelf.lock()) self->handleNewConnection(std::move(connection));
  });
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
      const std::uint16_t port = state.port != 0 ? state.port : protocol::kDefaultPort;
      std::string status = std::string(kStatusReadyPrefix) + std::to_string(port);
      if (activePort_ == port && status_ == status) break;
      activePort_ = port;
      status_ = std::move(status);
      notifyObservers();
      break;
    }
    case platform::ListenerState::Kind::waiting:
      publish(status_, std::string(kStatusWaitingPrefix) + description);
      break;
    case platform::ListenerState::Kind::failed:
      if (requestedPort) {
        // The port is probably taken: let the system pick one at once.
        startListener(std::nullopt);
      } else {
        publish(status_, std::string(kStatusNetworkErrorPrefix) + description);
        mainQueue_->asyncAfter(kListenerRetrySeconds, [weakSelf = weak_from_this()] {
          if (auto self = weakSelf.lock()) self->startListener(protocol::kDefaultPort);
        });
      }
      break;
    case platform::ListenerState::Kind::setup:
    case platform::ListenerState::Kind::cancelled:
      break;
  }
}

void RemoteServer::handleNewConnection(platform::ConnectionPtr connection) {
  if (!factories_.makeLocalChannel) {
    if (connection) connection->cancel();
    return;
  }
  auto channel = factories_.makeLocalChannel(std::move(connection), runtime().makeQueue("pallimo.client-net"));
  if (!channel) return;
  registerSession(ClientSession::create(std::move(channel), weak_from_this(), runtime()));
}

// --- Sessions ----------------------------------------------------------------

void RemoteServer::registerSession(std::shared_ptr<ClientSession> session) {
  if (!session) return;
  std::weak_ptr<RemoteServer> weakSelf = weak_from_this();
  std::weak_ptr<ClientSession> weakSession = session;
  session->onClose = [weakSelf, weakSession] {
    auto self = weakSelf.lock();
    auto closed = weakSession.lock();
    if (!self || !closed) return;
    std::erase_if(self->sessions_, [&](const auto& s) { return s == closed; });
    self->refreshConnectedClients();
  };
  sessions_.push_back(session);
  session->start();
}

void RemoteServer::refreshConnectedClients() {
  std::set<std::string> streaming;
  std::set<std::string> remote;
  for (const auto& session : sessions_) {
    if (session->role() == protocol::ChannelRole::video && session->hasStreamer()) {
      streaming.insert(session->deviceName());
    }
    if (session->role() == protocol::ChannelRole::control && session->channel().isRemote()) {
      remote.insert(session->deviceName());
    }
  }

  std::vector<ConnectedClientInfo> rows;
  std::set<std::string> seen;
  for (const auto& session : sessions_) {
    if (session->role() != protocol::ChannelRole::control) continue;
    if (!seen.insert(session->deviceName()).second) continue;
    rows.push_back({session->id(), session->deviceName(), session->connectedAt(),
                    streaming.contains(session->deviceName()), remote.contains(session->deviceName())});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ConnectedClientInfo& a, const ConnectedClientInfo& b) {
    return localizedStandardCompare(a.name, b.name) < 0;
  });
  publish(connectedClients_, std::move(rows));
}

void RemoteServer::broadcast(const protocol::ServerMessage& message) {
  for (const auto& session : sessions_) {
    if (session->role() == protocol::ChannelRole::control) session->channel().send(message);
  }
}

void RemoteServer::disconnect(const base::Uuid& clientID) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id() == clientID; });
  if (it == sessions_.end()) return;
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
  return std::any_of(connectedClients_.begin(), connectedClients_.end(),
                     [](const ConnectedClientInfo& row) { return row.isStreaming; });
}

// --- Pairing and remote access ------------------------------------------------

void RemoteServer::rotatePairing() {
  std::string code = protocol::generatePairingCode();
  if (environment_.keychain) environment_.keychain->write(code, std::string(protocol::kPairingCodeAccount));
  publish(pairingCode_, std::move(code));

  relayKey_ = protocol::generateRelayKey();
  if (environment_.keychain) environment_.keychain->write(relayKey_, std::string(protocol::kRelayKeyAccount));

  disconnectAll();
  startListener(protocol::kDefaultPort);
  applyRemoteAccess();
}

void RemoteServer::setRemoteAccessEnabled(bool enabled) {
  if (environment_.settings) environment_.settings->setBool(std::string(protocol::kRemoteAccessEnabledKey), enabled);
  publish(remoteAccessEnabled_, enabled);
  applyRemoteAccess();
}

void RemoteServer::applyRemoteAccess() {
  // The relay bridge is configured (or disabled) here once it exists; until
  // then the server only remembers what the bridge would have been told.
  if (remoteAccessEnabled_) {
    relayConfiguration_ = RelayConfiguration{true, protocol::normalizeCode(macID_), relayKey_};
  } else {
    relayConfiguration_ = RelayConfiguration{};
  }
}

std::string RemoteServer::pairingPayloadText() const {
  protocol::PairingPayload payload;
  payload.name = macName_;
  if (!localAddresses_.empty()) payload.host = localAddresses_.front();
  payload.port = activePort_;
  payload.code = pairingCode_;
  if (remoteAccessEnabled_) {
    payload.macID = macID_;
    payload.relayKey = relayKey_;
  }
  return protocol::pairingURL(payload);
}

// --- Host state used by the sessions -------------------------------------------

void RemoteServer::setActiveDisplayID(std::uint32_t display) {
  if (injector_) injector_->setActiveDisplayID(display);
  publish(activeDisplayID_, display);
}

std::pair<double, double> RemoteServer::activeScreenSize() const {
  const auto& layout = environment_.displayLayout;
  if (!layout) return {0, 0};
  platform::Rect bounds = layout->bounds(activeDisplayID_);
  if (!(bounds.width > 0)) bounds = layout->bounds(layout->mainDisplay());
  return {bounds.width, bounds.height};
}

// --- Keyboard input sources ----------------------------------------------------

void RemoteServer::refreshInputSources() {
  if (!injector_) return;
  auto languages = injector_->keyboardLanguages();
  if (languages.languages == inputSourceLanguages_ && languages.active == activeInputSourceLanguage_) return;
  inputSourceLanguages_ = std::move(languages.languages);
  activeInputSourceLanguage_ = std::move(languages.active);
  broadcast(protocol::server::InputSources{inputSourceLanguages_, activeInputSourceLanguage_});
  notifyObservers();
}

void RemoteServer::switchInputSource(const std::string& code) {
  if (injector_) injector_->selectInputSource(code);
  mainQueue_->asyncAfter(kInputSourceRefreshDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshInputSources();
  });
}

}  // namespace corvane::host
