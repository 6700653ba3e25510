#pragma once

// RemoteServer: the centre of the helper. Runs the local listener (with its
// service advertisement), accepts connections from the local network and the
// relay bridge, keeps every ClientSession, owns the components the sessions
// share (pairing store, permission monitor, display registry, input
// injector, system components), tells the phones when the shared state
// changed, and publishes the state that the menu window renders (observers
// are told after any observable field changed).
//
// Main queue only: every operation, the listener's handlers and every
// component callback run there. Created once by the application and kept for
// the life of the process. Holds its sessions strongly; sessions and
// components hold it weakly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/date.hpp"
#include "base/queue.hpp"
#include "base/uuid.hpp"
#include "host/pairing_store.hpp"
#include "platform/environment.hpp"
#include "platform/network.hpp"
#include "protocol/messages.hpp"
#include "streaming/video_stream.hpp"
#include "transport/peer_channel.hpp"
#include "transport/relay/mac_relay_bridge.hpp"

namespace corvane::input {
class InputInjector;
}

namespace corvane::context {
class AppController;
class FrontAppMonitor;
}  // namespace corvane::context

namespace corvane::system {
class InputSourceSwitcher;
class SystemActions;
class UrlOpener;
class VolumeControl;
}  // namespace corvane::system

namespace corvane::context {
class LaserOverlay;
class PresenterController;
class TextFocusMonitor;
}  // namespace corvane::context

namespace corvane::host {

class ClientSession;
class DisplayRegistry;
class PermissionMonitor;

// The window's row for one connected phone.
struct ConnectedClientInfo {
  base::Uuid id;  // the phone's control session
  std::string name;
  base::Date connectedAt;
  bool isStreaming = false;
  bool isRemote = false;
  friend bool operator==(const ConnectedClientInfo&, const ConnectedClientInfo&) = default;
};

// Mirror of the relay bridge's connection state.
using RelayConnectionState = transport::relay::RelayConnectionState;

// What the relay bridge was last told by applyRemoteAccess.
struct RelayConfiguration {
  bool enabled = false;
  std::string macID;     // when enabled
  std::string relayKey;  // when enabled
  friend bool operator==(const RelayConfiguration&, const RelayConfiguration&) = default;
};

// How the server makes the objects whose real versions need real transports
// and capture. app/main.cpp passes the real ones; tests pass fakes. An empty
// function means the feature is unavailable in this build.
struct HostFactories {
  // A channel over a connection the local listener accepted, running on
  // `queue` (a new "pallimo.client-net" queue per connection).
  std::function<std::shared_ptr<transport::PeerChannel>(platform::ConnectionPtr connection, base::QueuePtr queue)>
      makeLocalChannel;
  // A screen stream for a video session.
  streaming::VideoStreamFactory makeStreamer;
};

// Status line texts.
inline constexpr std::string_view kStatusStarting = "Starting…";
inline constexpr std::string_view kStatusReadyPrefix = "Ready · port ";
inline constexpr std::string_view kStatusWaitingPrefix = "Waiting for network: ";
inline constexpr std::string_view kStatusNetworkErrorPrefix = "Network error: ";
inline constexpr std::string_view kStatusFailedPrefix = "Failed to start server: ";

// A listener that failed on a system-chosen port returns to the default port
// after this long.
inline constexpr double kListenerRetrySeconds = 3.0;

// A selected input source is read back after this long.
inline constexpr double kInputSourceRefreshDelay = 0.05;

// The permissions and local addresses are re-read this often.
inline constexpr double kPermissionPollSeconds = 2.0;

class RemoteServer : public std::enable_shared_from_this<RemoteServer> {
 public:
  // Stores what it is given and sets the initial field values; nothing is
  // called out until start().
  RemoteServer(const platform::Environment& environment, HostFactories factories);
  ~RemoteServer();

  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // The start-up sequence: identity from the keychain, settings, components
  // and their callbacks, the listener on the default port, remote access.
  void start();

  // --- Observation ---------------------------------------------------------
  using ObserverId = std::size_t;
  // `observer` runs on the main queue after any observable field changed.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  // Installed by the application: a phone speaks a newer protocol (version).
  std::function<void(std::int64_t version)> onNewerClientProtocol;
  // Installed by the application: the user asked to start the helper anew
  // (relaunch()).
  std::function<void()> onRelaunchRequested;

  // --- Observable state ----------------------------------------------------
  const std::string& status() const { return status_; }
  const std::vector<ConnectedClientInfo>& connectedClients() const { return connectedClients_; }
  const std::vector<std::string>& inputSourceLanguages() const { return inputSourceLanguages_; }
  const std::optional<std::string>& activeInputSourceLanguage() const { return activeInputSourceLanguage_; }
  std::uint16_t activePort() const { return activePort_; }
  const std::vector<std::string>& localAddresses() const { return localAddresses_; }
  const RelayConnectionState& relayState() const { return relayState_; }
  bool remoteAccessEnabled() const { return remoteAccessEnabled_; }
  const std::string& textFocusStatus() const { return textFocusStatus_; }
  const std::string& macName() const { return macName_; }
  const std::string& currentHelperVersion() const { return currentHelperVersion_; }
  // Every live session, both roles, both transports, in arrival order.
  const std::vector<std::shared_ptr<ClientSession>>& sessions() const { return sessions_; }
  // What the relay bridge was last told (nullopt before start).
  const std::optional<RelayConfiguration>& relayConfiguration() const { return relayConfiguration_; }
  // The pairing URL shown as a QR code.
  std::string pairingPayloadText() const;
  bool isAnyStreaming() const;

  // --- Components ----------------------------------------------------------
  // Made with the server; their state is observable too.
  const PairingStore& pairing() const { return pairing_; }
  const std::shared_ptr<PermissionMonitor>& permissionMonitor() const { return permissions_; }
  const std::shared_ptr<DisplayRegistry>& displayRegistry() const { return displays_; }
  // Shared components (null before start()).
  const std::shared_ptr<input::InputInjector>& injector() const { return injector_; }
  const std::shared_ptr<system::SystemActions>& systemActions() const { return systemActions_; }
  const std::shared_ptr<system::VolumeControl>& volumeControl() const { return volume_; }
  const std::shared_ptr<system::UrlOpener>& urlOpener() const { return urlOpener_; }
  const std::shared_ptr<context::AppController>& apps() const { return apps_; }
  const std::shared_ptr<context::FrontAppMonitor>& frontAppMonitor() const { return frontAppMonitor_; }
  const std::shared_ptr<context::TextFocusMonitor>& textFocusMonitor() const { return textFocusMonitor_; }
  const std::shared_ptr<context::PresenterController>& presenter() const { return presenter_; }
  const std::shared_ptr<context::LaserOverlay>& laser() const { return laser_; }

  const platform::Environment& environment() const { return environment_; }
  const HostFactories& factories() const { return factories_; }
  base::Runtime& runtime() const { return *environment_.runtime; }

  // --- Sessions and the listener -------------------------------------------

  // Replaces the local listener; nullopt asks for any free port.
  void startListener(std::optional<std::uint16_t> port);
  // Adds a session and starts it.
  void registerSession(std::shared_ptr<ClientSession> session);
  // Rebuilds connectedClients: one row per phone, from its first control
  // session, sorted by name as file browsers sort.
  void refreshConnectedClients();
  // Sends `message` on every control session.
  void broadcast(const protocol::ServerMessage& message);
  // Closes every channel of the phone whose control session has `clientID`.
  void disconnect(const base::Uuid& clientID);
  void disconnectAll();

  // --- Pairing, remote access, relaunch --------------------------------------

  // New pairing code and relay key; every phone must pair again.
  void rotatePairing();
  // Stores the switch in the settings, then applies it.
  void setRemoteAccessEnabled(bool enabled);
  void applyRemoteAccess();
  // Asks the application to start the helper anew (onRelaunchRequested).
  void relaunch();

  // --- Shared state the phones are told about ---------------------------------

  // Re-reads the permissions (permissions to every control session when they
  // changed). Runs every kPermissionPollSeconds.
  void refreshPermissions();
  // Re-reads the display list from the capture service, repairs the active
  // display and tells every control session (displays). Asynchronous; the
  // result is applied on the main queue.
  void refreshDisplays();
  // The phone chose a display: it becomes active, the pointer goes to its
  // centre, the control sessions hear displays and cursor (0.5, 0.5), and
  // every stream moves there. Unknown ids are ignored.
  void selectDisplay(std::uint32_t id);
  // The pointer (or an activated application) is now on another display: as
  // selectDisplay, without moving the pointer, and only when it changes.
  void adoptDisplay(std::uint32_t id);
  // A stream names its display: it becomes active (no message is sent).
  void setActiveDisplayID(std::uint32_t display);
  // Re-reads the local IPv4 addresses (no message to phones).
  void refreshLocalAddresses();
  // Re-reads the keyboard languages and tells every control session
  // (inputSources) when the list or the selected one changed.
  void refreshInputSources();
  // Selects the input source of a language code, then refreshes once the
  // system has switched (kInputSourceRefreshDelay later).
  void switchInputSource(const std::string& code);

 private:
  // Stores an observable field and tells the observers when it changed.
  template <class T>
  void publish(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    notifyObservers();
  }
  void notifyObservers();

  void handleListenerState(const platform::ListenerState& state, const platform::Listener* listener,
                           std::optional<std::uint16_t> requestedPort);
  void handleNewConnection(platform::ConnectionPtr connection);

  void installComponentCallbacks();
  void startPermissionPoll();
  void applyDisplayEnumeration(std::vector<protocol::DisplayInfo> displays, bool permissionNeedsReset,
                               bool captureVerified);
  void moveStreamsTo(std::uint32_t id);

  const platform::Environment environment_;
  const HostFactories factories_;
  const base::QueuePtr mainQueue_;

  PairingStore pairing_;
  const std::shared_ptr<PermissionMonitor> permissions_;
  const std::shared_ptr<DisplayRegistry> displays_;
  std::shared_ptr<input::InputInjector> injector_;
  std::shared_ptr<system::SystemActions> systemActions_;
  std::shared_ptr<system::VolumeControl> volume_;
  std::shared_ptr<system::UrlOpener> urlOpener_;
  std::shared_ptr<system::InputSourceSwitcher> inputSources_;
  std::shared_ptr<context::AppController> apps_;
  std::shared_ptr<context::FrontAppMonitor> frontAppMonitor_;
  std::shared_ptr<context::TextFocusMonitor> textFocusMonitor_;
  std::shared_ptr<context::PresenterController> presenter_;
  std::shared_ptr<context::LaserOverlay> laser_;
  // Made on the first applyRemoteAccess when the environment has the relay
  // services; it reports through relayState and hands its sessions to
  // registerSession.
  std::shared_ptr<transport::relay::MacRelayBridge> relayBridge_;

  std::string status_{kStatusStarting};
  std::vector<ConnectedClientInfo> connectedClients_;
  std::vector<std::string> inputSourceLanguages_;
  std::optional<std::string> activeInputSourceLanguage_;
  std::uint16_t activePort_;
  std::vector<std::string> localAddresses_;
  RelayConnectionState relayState_;
  bool remoteAccessEnabled_ = false;
  std::string textFocusStatus_ = "Idle";
  std::string macName_ = "Mac";
  std::string currentHelperVersion_;
  platform::ListenerPtr listener_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::optional<RelayConfiguration> relayConfiguration_;
  base::TimerHandle permissionTimer_;

  struct Observer {
    ObserverId id;
    std::function<void()> callback;
  };
  std::vector<Observer> observers_;
  ObserverId nextObserverId_ = 1;
};

}  // namespace corvane::host
