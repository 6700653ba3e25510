#pragma once

// MacRelayBridge: while remote access is on, keeps the helper's control
// connection to the relay service ("/ws/mac/<room>", authenticated with the
// host token) and turns each "open" request of the relay into a RelayChannel
// for the server. It reports its state for the window and the status output,
// detects a dead connection with a text "ping" and a protocol ping every
// 20 s (no pong by the next tick: reconnect), reconnects after 1, 2, 4, 8,
// 15, 15 ... seconds, and at once when a usable network path appears or the
// machine wakes.
//
// Lives on the main queue: every operation runs there and every socket,
// timer, path and wake event hops there before it touches the bridge, holding
// it weakly. Callbacks of an earlier connection are recognised by
// `generation` (receive, ping, pong) or by the task they came from (socket
// events) and dropped. Session channels, once handed over, live on their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/network_path_monitor.hpp"
#include "platform/web_socket.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::transport::relay {

inline constexpr double kRelayPingSeconds = 20.0;
inline constexpr double kRelayMaxBackoffSeconds = 15.0;
inline constexpr std::size_t kRelayControlMaxMessageSize = 64 * 1024;
// The relay's session IDs are short tokens; anything longer is not one.
inline constexpr std::size_t kMaxSessionIDLength = 128;

struct RelayConnectionState {
  enum class Kind { error, disabled, connecting, connected };
  Kind kind = Kind::disabled;
  std::string error;  // for `error`: the reason shown to the user

  static RelayConnectionState failed(std::string text) { return {Kind::error, std::move(text)}; }
  static RelayConnectionState disabled() { return {Kind::disabled, {}}; }
  static RelayConnectionState connecting() { return {Kind::connecting, {}}; }
  static RelayConnectionState connected() { return {Kind::connected, {}}; }

  friend bool operator==(const RelayConnectionState&, const RelayConnectionState&) = default;
};

// The window's words for a state ("Off", "Connecting…", "Cloud Ready",
// "Retrying…"), also printed on the helper's status output.
std::string relayStateText(const RelayConnectionState& state);

// `base` (a ws:// or wss:// URL) with its path replaced by `path` and its
// query by `query` (already encoded; empty for none). Nothing when the base
// has no scheme or host.
std::optional<std::string> relayEndpointURL(std::string_view base, std::string_view path, std::string_view query);

// Percent-encodes everything outside the unreserved URL characters.
std::string percentEncoded(std::string_view text);

struct MacRelayBridgeServices {
  base::Runtime* runtime = nullptr;
  std::shared_ptr<platform::WebSocketFactory> webSockets;
  std::shared_ptr<platform::Crypto> crypto;
  // The relay's WebSocket base (ws:// or wss://), read at every connect so a
  // changed setting takes effect on the next attempt.
  std::function<std::string()> webSocketBaseURL;
  std::shared_ptr<platform::NetworkPathMonitor> pathMonitor;  // optional
  std::shared_ptr<platform::WakeObserver> wakeObserver;       // optional
};

class MacRelayBridge : public std::enable_shared_from_this<MacRelayBridge> {
 public:
  explicit MacRelayBridge(MacRelayBridgeServices services);
  ~MacRelayBridge();

  MacRelayBridge(const MacRelayBridge&) = delete;
  MacRelayBridge& operator=(const MacRelayBridge&) = delete;

  std::function<void(RelayConnectionState)> onStateChange;
  std::function<void(std::shared_ptr<PeerChannel>)> onIncomingChannel;

  // Remote access (re)applied while on: restarts with these values.
  void configure(std::string_view macID, std::string_view relayKey);
  // Remote access switched off.
  void disable();

  bool enabled() const { return enabled_; }
  std::uint64_t generation() const { return generation_; }
  double backoffSeconds() const { return backoffSeconds_; }

 private:
  void connect();
  void teardownControl();
  void scheduleReconnect(std::optional<std::string> message);
  void report(RelayConnectionState state);
  void receiveNext(std::uint64_t generation, const platform::WebSocketTaskPtr& task);
  void handleOpened(const platform::WebSocketTaskPtr& task);
  void startPingTimer(std::uint64_t generation);
  void pingTick(std::uint64_t generation);
  void handleControlText(std::string_view text);
  void handlePath(bool usable);
  void handleWake();
  bool isCurrent(std::uint64_t generation, const platform::WebSocketTaskPtr& task) const;

  MacRelayBridgeServices services_;
  base::QueuePtr mainQueue_;
  base::QueuePtr pathQueue_;

  std::string macID_;
  std::string relayKey_;
  bool enabled_ = false;
  platform::WebSocketTaskPtr controlTask_;
  base::TimerHandle pingTimer_;
  bool awaitingPong_ = false;
  base::WorkItem reconnectWork_;
  double backoffSeconds_ = 1.0;
  platform::SubscriptionPtr pathSubscription_;
  platform::SubscriptionPtr wakeSubscription_;
  std::uint64_t generation_ = 0;
};

}  // namespace corvane::transport::relay
