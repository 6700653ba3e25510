#pragma once

// RemoteServer: the centre of the helper. Holds the pairing identity, runs
// the local listener (with its service advertisement), accepts connections
// from the local network and the relay bridge, keeps every ClientSession,
// owns the components the sessions share, and publishes the state that the
// menu window renders (observers are told after any observable field
// changed).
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
#include <vector>

#include "base/date.hpp"
#include "base/queue.hpp"
#include "base/uuid.hpp"
#include "host/stream_handle.hpp"
#include "platform/environment.hpp"
#include "platform/network.hpp"
#include "protocol/messages.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::input {
class InputInjector;
}

namespace corvane::host {

class ClientSession;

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
struct RelayConnectionState {
  enum class Kind { error, disabled, connecting, connected };
  Kind kind = Kind::disabled;
  std::string error;  // for `error`
  friend bool operator==(const RelayConnectionState&, const RelayConnectionState&) = default;
};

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
  StreamFactory makeStreamer;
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

  // --- Observable state ----------------------------------------------------
  const std::string& pairingCode() const { return pairingCode_; }
  const std::string& macID() const { return macID_; }
  const std::string& status() const { return status_; }
  const std::vector<ConnectedClientInfo>& connectedClients() const { return connectedClients_; }
  const protocol::PermissionState& permissions() const { return permissions_; }
  bool screenRecordingStale() const { return screenRecordingStale_; }
  const std::vector<protocol::DisplayInfo>& displays() const { return displays_; }
  std::uint32_t activeDisplayID() const { return activeDisplayID_; }
  const std::vector<std::string>& inputSourceLanguages() const { return inputSourceLanguages_; }
  const std::optional<std::string>& activeInputSourceLanguage() const { return activeInputSourceLanguage_; }
  std::uint16_t activePort() const { return activePort_; }
  const std::vector<std::string>& localAddresses() const { return localAddresses_; }
  const RelayConnectionState& relayState() const { return relayState_; }
  bool remoteAccessEnabled() const { return remoteAccessEnabled_; }
  const std::string& textFocusStatus() const { return textFocusStatus_; }

  // --- Plain state ---------------------------------------------------------
  const std::string& relayKey() const { return relayKey_; }
  bool hasVerifiedScreenRecordingThisLaunch() const { return hasVerifiedScreenRecordingThisLaunch_; }
  const std::string& macName() const { return macName_; }
  const std::string& currentHelperVersion() const { return currentHelperVersion_; }
  // Every live session, both roles, both transports, in arrival order.
  const std::vector<std::shared_ptr<ClientSession>>& sessions() const { return sessions_; }
  // What the relay bridge was last told (nullopt before start).
  const std::optional<RelayConfiguration>& relayConfiguration() const { return relayConfiguration_; }

  // Installed by the application: a phone speaks a newer protocol (version).
  std::function<void(std::int64_t version)> onNewerClientProtocol;

  // --- Operations ----------------------------------------------------------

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
  // New pairing code and relay key; every phone must pair again.
  void rotatePairing();
  // Stores the switch in the settings, then applies it.
  void setRemoteAccessEnabled(bool enabled);
  void applyRemoteAccess();
  // The pairing URL shown as a QR code.
  std::string pairingPayloadText() const;
  bool isAnyStreaming() const;

  // --- Host state used by the sessions ---------------------------------------

  // The display that pointer coordinates, cursor reports and new streams refer
  // to, here and in the injector's copy (no message is sent).
  void setActiveDisplayID(std::uint32_t display);
  // Size in points of the active display (the main display's when the active
  // one has no width); (0, 0) without a display service.
  std::pair<double, double> activeScreenSize() const;
  // Whether the capture service may be used, as the system's preflight check
  // answers (not the published permission, which also knows staleness).
  bool screenCapturePreflight() const;
  // Evidence from the capture service.
  void screenRecordingDenied();
  void markScreenRecordingVerified();
  void setPermissions(protocol::PermissionState permissions);
  // Re-reads the keyboard languages and tells every control session
  // (inputSources) when the list or the selected one changed.
  void refreshInputSources();
  // Selects the input source of a language code, then refreshes once the
  // system has switched (kInputSourceRefreshDelay later).
  void switchInputSource(const std::string& code);

  // Shared components (null before start()).
  const std::shared_ptr<input::InputInjector>& injector() const { return injector_; }

  const platform::Environment& environment() const { return environment_; }
  const HostFactories& factories() const { return factories_; }
  base::Runtime& runtime() const { return *environment_.runtime; }

 private:
  template <class T>
  void publish(T& field, T value);
  void notifyObservers();

  void loadPairingIdentity();
  void handleListenerState(const platform::ListenerState& state, const platform::Listener* listener,
                           std::optional<std::uint16_t> requestedPort);
  void handleNewConnection(platform::ConnectionPtr connection);

  const platform::Environment environment_;
  const HostFactories factories_;
  const base::QueuePtr mainQueue_;

  std::string pairingCode_;
  std::string macID_;
  std::string relayKey_;
  std::string status_{kStatusStarting};
  std::vector<ConnectedClientInfo> connectedClients_;
  protocol::PermissionState permissions_;
  bool screenRecordingStale_ = false;
  bool hasVerifiedScreenRecordingThisLaunch_ = false;
  std::vector<protocol::DisplayInfo> displays_;
  std::uint32_t activeDisplayID_ = 0;
  std::vector<std::string> inputSourceLanguages_;
  std::optional<std::string> activeInputSourceLanguage_;
  std::uint16_t activePort_;
  std::vector<std::string> localAddresses_;
  RelayConnectionState relayState_;
  bool remoteAccessEnabled_ = false;
  std::string textFocusStatus_ = "Idle";
  std::string macName_ = "Mac";
  std::string currentHelperVersion_;
  std::shared_ptr<input::InputInjector> injector_;
  platform::ListenerPtr listener_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::optional<RelayConfiguration> relayConfiguration_;

  struct Observer {
    ObserverId id;
    std::function<void()> callback;
  };
  std::vector<Observer> observers_;
  ObserverId nextObserverId_ = 1;
};

}  // namespace corvane::host
