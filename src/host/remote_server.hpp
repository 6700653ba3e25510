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
#include <utility>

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

// The permissions and local addresses are re-read this often.
inline constexpr double kPermissionPollSeconds = 2.0;

// The privacy services the menu's Reset clears, in this order.
inline constexpr std::string_view kPrivacyServices[] = {"Accessibility", "ScreenCapture", "PostEvent", "ListenEvent"};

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
  // What is missing for synthetic input, when it is (empty otherwise).
  const std::string& accessibilityStatus() const { return accessibilityStatus_; }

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
  // Whether synthetic input can be posted.
  bool accessibilityPreflight() const;

  // --- Host state: permissions, displays, addresses (host_state.cpp) -------

  // Re-reads both permissions; tells every control session (permissions) when
  // they changed, and re-reads the displays when Screen Recording became
  // granted. Runs every kPermissionPollSeconds.
  void refreshPermissions();
  // The capture service refused: the grant is treated as stale until capture
  // is seen working, unless it already worked in this run and the preflight
  // still passes.
  void screenRecordingDenied();
  // Capture was seen working: clears staleness and re-reads the permissions.
  void markScreenRecordingVerified();
  // Sets the published permissions directly (tests, and hosts whose checks
  // are answered elsewhere); tells the control sessions when they changed.
  void setPermissions(protocol::PermissionState permissions);
  // Forgets that capture worked in this run (before a permission reset).
  void clearScreenRecordingVerification();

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
  // Re-reads the local IPv4 addresses (no message to phones).
  void refreshLocalAddresses();

  // Privacy repairs and the relaunch offered by the menu. On hosts without a
  // privacy database the resets do nothing.
  void resetPrivacyPermission(const std::string& service);
  // "Accessibility", "ScreenCapture", "PostEvent", "ListenEvent", in order.
  void resetPrivacyPermissions();
  // Starts the helper anew and ends this process once it has shut down.
  void relaunch();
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
  // Stores an observable field and tells the observers when it changed.
  template <class T>
  void publish(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    notifyObservers();
  }
  void notifyObservers();

  void loadPairingIdentity();
  void handleListenerState(const platform::ListenerState& state, const platform::Listener* listener,
                           std::optional<std::uint16_t> requestedPort);
  void handleNewConnection(platform::ConnectionPtr connection);

  // Host state (host_state.cpp).
  void readInitialPermissions();
  void installDisplayObservers();
  void startPermissionPoll();
  void stopHostState();
  void applyDisplayEnumeration(std::vector<protocol::DisplayInfo> displays, bool permissionNeedsReset,
                               bool captureVerified);
  bool hasDisplay(std::uint32_t id) const;
  std::uint32_t mainDisplayID() const;
  void moveStreamsTo(std::uint32_t id);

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
  std::string accessibilityStatus_;
  std::string macName_ = "Mac";
  std::string currentHelperVersion_;
  std::shared_ptr<input::InputInjector> injector_;
  platform::ListenerPtr listener_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::optional<RelayConfiguration> relayConfiguration_;
  base::TimerHandle permissionTimer_;
  bool watchingDisplays_ = false;

  struct Observer {
    ObserverId id;
    std::function<void()> callback;
  };
  std::vector<Observer> observers_;
  ObserverId nextObserverId_ = 1;
};

}  // namespace corvane::host
