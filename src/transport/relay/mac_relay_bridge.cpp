/*
 * Keeps a control WebSocket to the relay open and turns valid "open" notices on it into new host
 * channels. configure clears the old state, subscribes to path and wake events and calls connect,
 * which replaces the control task and starts a chain of receives. A close, an error or a missing
 * pong goes to scheduleReconnect, which tears the task down and calls connect again after a
 * growing delay. The state has no lock, so it must be used on the main queue, where the task's
 * events and timers also run. Callbacks from an earlier attempt are recognised by generation_ or
 * by comparing their task with controlTask_.
 */
#include "transport/relay/mac_relay_bridge.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/json_value.hpp"
#include "protocol/messages.hpp"
#include "protocol/pairing_identity.hpp"
#include "transport/relay/relay_channel.hpp"
#include "transport/relay/relay_cipher.hpp"

namespace corvane::transport::relay {

namespace {

// Compares ASCII ranges directly, independent of the locale. Bytes from 0x80 up match none of
// them, so percentEncoded escapes each byte of a non-ASCII character.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The first `count` characters of UTF-8 text (the parser hands over valid
// UTF-8 only).
std::string firstCharacters(std::string_view text, std::size_t count) {
  // `end` counts bytes and `seen` characters: after each lead byte the continuation bytes
  // (10xxxxxx) are taken too. For "aéb" and a count of 2, end goes 1, 3 and the result is "aé".
  // Shorter text is returned whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

// The error's own message is not part of the text. The return after the switch covers a value
// outside the enum.
std::string relayStateText(const RelayConnectionState& state) {
  switch (state.kind) {
    case RelayConnectionState::Kind::disabled:
      return "Off";
    case RelayConnectionState::Kind::connecting:
      return "Connecting…";
    case RelayConnectionState::Kind::connected:
      return "Cloud Ready";
    case RelayConnectionState::Kind::error:
      return "Retrying…";
  }
  return "Off";
}

// Works byte by byte: a space becomes %20 and "é" (C3 A9) becomes %C3%A9. The loop variable is
// unsigned so that the shift gives an index from 0 to 15.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes only the scheme and authority from `base`; a path, query or fragment there is dropped.
// `path` and `query` are appended as given, so the caller must supply the leading slash and any
// escaping.
std::optional<std::string> relayEndpointURL(std::string_view base, std::string_view path, std::string_view query) {
  const auto schemeEnd = base.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  const std::string_view scheme = base.substr(0, schemeEnd);
  for (char c : scheme) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view rest = base.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  // A host is required: "user@" or ":port" alone is not one.
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;
  std::string url;
  url.append(scheme).append("://").append(authority).append(path);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

MacRelayBridge::MacRelayBridge(MacRelayBridgeServices services) : services_(std::move(services)) {
  // Read from the member, as the argument has been moved from. The runtime must not be null.
  mainQueue_ = services_.runtime->mainQueue();
}

// Repeats the teardown instead of calling disable, so destroying the bridge reports no state
// change.
MacRelayBridge::~MacRelayBridge() {
  reconnectWork_.cancel();
  pingTimer_.cancel();
  if (pathSubscription_) pathSubscription_->cancel();
  if (wakeSubscription_) wakeSubscription_->cancel();
  if (controlTask_) {
    controlTask_->setEvents({});
    controlTask_->cancel(kCloseNormal, {});
  }
}

void MacRelayBridge::configure(std::string_view macID, std::string_view relayKey) {
  // Drops the previous subscriptions and connection first, so calling configure again does not
  // double them. The observer sees disabled before connecting.
  disable();
  // Normalized once here, because the room ID, the host token and the session ciphers are all
  // derived from this member.
  macID_ = protocol::normalizeCode(macID);
  relayKey_ = std::string(relayKey);
  enabled_ = true;
  backoffSeconds_ = 1.0;
  // The bridge must be held by a shared_ptr, or the callbacks below would find nothing to lock.
  const std::weak_ptr<MacRelayBridge> weak = weak_from_this();
  if (services_.pathMonitor) {
    if (!pathQueue_) pathQueue_ = services_.runtime->makeQueue("pallimo.relay-path");
    // The monitor reports on its own queue, so the value hops to the main queue before the bridge
    // is touched. That queue is captured by itself so that the hop needs no access to the bridge.
    pathSubscription_ = services_.pathMonitor->watch(pathQueue_, [weak, main = mainQueue_](bool usable) {
      main->async([weak, usable] {
        if (auto self = weak.lock()) self->handlePath(usable);
      });
    });
  }
  if (services_.wakeObserver) {
    wakeSubscription_ = services_.wakeObserver->watch(mainQueue_, [weak] {
      if (auto self = weak.lock()) self->handleWake();
    });
  }
  connect();
}

void MacRelayBridge::disable() {
  enabled_ = false;
  // Makes receives and pings still in flight fail their generation check, even if the bridge is
  // configured again before they return.
  ++generation_;
  reconnectWork_.cancel();
  reconnectWork_ = {};
  pingTimer_.cancel();
  pingTimer_ = {};
  if (pathSubscription_) pathSubscription_->cancel();
  pathSubscription_.reset();
  if (wakeSubscription_) wakeSubscription_->cancel();
  wakeSubscription_.reset();
  teardownControl();
  report(RelayConnectionState::disabled());
}

void MacRelayBridge::connect() {
  if (!enabled_) return;
  // Returns without a report: after configure with an unusable ID or key, the last state the
  // observer saw is disabled.
  if (macID_.empty() || !protocol::isValidRelayKey(relayKey_)) return;
  reconnectWork_.cancel();
  reconnectWork_ = {};
  teardownControl();
  // Gives each attempt its own number, which its receive and ping callbacks carry.
  const std::uint64_t generation = ++generation_;
  report(RelayConnectionState::connecting());

  // Asked for on each attempt, so a changed base URL takes effect at the next connect.
  const std::string base = services_.webSocketBaseURL ? services_.webSocketBaseURL() : std::string();
  auto url = relayEndpointURL(base, "/ws/mac/" + protocol::roomID(macID_), {});
  if (!url || !services_.webSockets) {
    // No retry is scheduled here; the next attempt comes from a path or wake event or a new
    // configure.
    report(RelayConnectionState::failed("Invalid relay URL"));
    return;
  }
  platform::WebSocketRequest request;
  request.url = *url;
  request.headers.emplace_back("Authorization", "Bearer " + protocol::hostToken(macID_, relayKey_));
  request.maxMessageSize = kRelayControlMaxMessageSize;
  request.connectTimeoutSeconds = 60.0;
  auto task = services_.webSockets->makeWebSocketTask(std::move(request), mainQueue_);
  if (!task) {
    report(RelayConnectionState::failed("Invalid relay URL"));
    return;
  }
  const std::weak_ptr<MacRelayBridge> weak = weak_from_this();
  // The events are stored in the task, so holding it strongly in them would form a cycle.
  const std::weak_ptr<platform::WebSocketTask> weakTask = task;
  platform::WebSocketTask::Events events;
  events.onOpen = [weak, weakTask] {
    auto self = weak.lock();
    auto current = weakTask.lock();
    if (self && current) self->handleOpened(current);
  };
  events.onClose = [weak, weakTask](std::uint16_t code, std::optional<std::string>) {
    auto self = weak.lock();
    auto current = weakTask.lock();
    // Ignores a task that has been replaced. It also keeps one ending from counting twice: if
    // onClose and onComplete both arrive, the first clears controlTask_ and the second stops here.
    if (!self || !current || !self->enabled_ || self->controlTask_ != current) return;
    if (code == kCloseNormal) {
      // A normal close reconnects as well, but is shown as connecting rather than as an error.
      self->scheduleReconnect(std::nullopt);
    } else {
      self->scheduleReconnect("Disconnected (" + std::to_string(code) + ")");
    }
  };
  events.onComplete = [weak, weakTask](std::optional<platform::NetworkError> error) {
    auto self = weak.lock();
    auto current = weakTask.lock();
    if (!self || !current || !self->enabled_ || self->controlTask_ != current) return;
    self->scheduleReconnect(error ? std::optional(error->description) : std::nullopt);
  };
  // Events are set and the task stored before resume, because the handlers compare their task with
  // controlTask_.
  task->setEvents(std::move(events));
  controlTask_ = task;
  task->resume();
  receiveNext(generation, task);
}

bool MacRelayBridge::isCurrent(std::uint64_t generation, const platform::WebSocketTaskPtr& task) const {
  return enabled_ && generation_ == generation && controlTask_ == task;
}

// Each receive yields one message, and the callback asks for the next one, so a return without
// that call ends the chain for this task.
void MacRelayBridge::receiveNext(std::uint64_t generation, const platform::WebSocketTaskPtr& task) {
  const std::weak_ptr<platform::WebSocketTask> weakTask = task;
  task->receive([weak = weak_from_this(), generation,
                 weakTask](std::variant<platform::WebSocketMessage, platform::NetworkError> result) {
    auto self = weak.lock();
    auto current = weakTask.lock();
    if (!self || !current || !self->isCurrent(generation, current)) return;
    if (auto* error = std::get_if<platform::NetworkError>(&result)) {
      self->scheduleReconnect(error->description);
      return;
    }
    const auto& message = std::get<platform::WebSocketMessage>(result);
    // Messages that are not text are skipped, but the chain of receives goes on.
    if (message.isText) self->handleControlText(message.data.text());
    // The receiver may have switched remote access off meanwhile.
    if (self->isCurrent(generation, current)) self->receiveNext(generation, current);
  });
}

void MacRelayBridge::handleOpened(const platform::WebSocketTaskPtr& task) {
  if (!enabled_ || controlTask_ != task) return;
  // An opened socket counts as success, so the next loss starts again from a delay of one second.
  backoffSeconds_ = 1.0;
  report(RelayConnectionState::connected());
  startPingTimer(generation_);
}

void MacRelayBridge::startPingTimer(std::uint64_t generation) {
  pingTimer_.cancel();
  awaitingPong_ = false;
  pingTimer_ = mainQueue_->scheduleRepeating(kRelayPingSeconds, kRelayPingSeconds, 0.0,
                                             [weak = weak_from_this(), generation] {
                                               if (auto self = weak.lock()) self->pingTick(generation);
                                             });
}

// Each tick first checks the ping of the tick before. With period P, a ping sent at P and still
// unanswered at 2P causes a reconnect, so a silent link is noticed one period after the ping.
void MacRelayBridge::pingTick(std::uint64_t generation) {
  if (!enabled_ || generation_ != generation || !controlTask_) return;
  if (awaitingPong_) {
    scheduleReconnect("Ping timed out");
    return;
  }
  awaitingPong_ = true;
  // This text message goes out beside the WebSocket ping and its result is ignored; the completion
  // of sendPing is what clears awaitingPong_.
  controlTask_->sendText("ping", [](std::optional<platform::NetworkError>) {});
  controlTask_->sendPing([weak = weak_from_this(), generation](std::optional<platform::NetworkError> error) {
    auto self = weak.lock();
    if (!self || !self->enabled_ || self->generation_ != generation) return;
    self->awaitingPong_ = false;
    if (error) self->scheduleReconnect(error->description);
  });
}

void MacRelayBridge::teardownControl() {
  pingTimer_.cancel();
  pingTimer_ = {};
  awaitingPong_ = false;
  if (controlTask_) {
    // The member is emptied and the events removed before cancel, so this deliberate close cannot
    // come back as a loss and start a reconnect.
    auto task = std::move(controlTask_);
    controlTask_.reset();
    task->setEvents({});
    task->cancel(kCloseNormal, {});
  }
}

void MacRelayBridge::scheduleReconnect(std::optional<std::string> message) {
  if (!enabled_) return;
  reconnectWork_.cancel();
  reconnectWork_ = {};
  teardownControl();
  report(message ? RelayConnectionState::failed(*message) : RelayConnectionState::connecting());
  const double delay = backoffSeconds_;
  // The current delay is used and the next one doubled: 1, 2, 4 seconds and so on up to the
  // maximum.
  backoffSeconds_ = std::min(delay * 2, kRelayMaxBackoffSeconds);
  reconnectWork_ = mainQueue_->asyncAfter(delay, [weak = weak_from_this()] {
    // connect checks enabled_ again, so a retry that outlives a switch-off does nothing.
    if (auto self = weak.lock()) self->connect();
  });
}

void MacRelayBridge::report(RelayConnectionState state) {
  if (onStateChange) onStateChange(std::move(state));
}

void MacRelayBridge::handlePath(bool usable) {
  if (!enabled_ || !usable) return;
  // A task without a pending retry is connected or still trying and is left alone. During a
  // backoff wait, a usable path connects at once instead of sitting out the delay.
  if (controlTask_ && !reconnectWork_) return;
  backoffSeconds_ = 1.0;
  connect();
}

// Unlike handlePath, this replaces the control task even if it looks alive, since a socket can die
// during sleep without reporting it.
void MacRelayBridge::handleWake() {
  if (!enabled_) return;
  backoffSeconds_ = 1.0;
  connect();
}

// Accepts only an object with type "open", a session ID within the length limit and a known role;
// other text is ignored and the control connection stays up.
void MacRelayBridge::handleControlText(std::string_view text) {
  const auto parsed = protocol::parseJson(text);
  if (!parsed.value || !parsed.value->isObject()) return;
  const auto* type = parsed.value->find("type");
  const auto* sid = parsed.value->find("sid");
  const auto* roleValue = parsed.value->find("role");
  using Kind = protocol::JsonValue::Kind;
  if (!type || type->kind != Kind::string || type->text != "open") return;
  // The length is counted in bytes, not characters.
  if (!sid || sid->kind != Kind::string || sid->text.empty() || sid->text.size() > kMaxSessionIDLength) return;
  if (!roleValue || roleValue->kind != Kind::string) return;
  const auto role = protocol::fromRawValue<protocol::ChannelRole>(roleValue->text);
  if (!role || !services_.crypto) return;
  const std::string& sessionID = sid->text;

  const std::string prefix =
      *role == protocol::ChannelRole::control ? "pallimo.mac-relay-ctrl." : "pallimo.mac-relay-video.";
  RelayChannelParameters parameters;
  parameters.queue = services_.runtime->makeQueue(prefix + firstCharacters(sessionID, 8));
  parameters.sendQueue = services_.runtime->makeQueue("pallimo.relay-send");
  // The cipher is bound to this session ID and role, so the control and video channels of one
  // session each get their own.
  parameters.cipher = std::make_shared<RelayCipher>(*services_.crypto, macID_, relayKey_, sessionID, *role, true);
  const std::string base = services_.webSocketBaseURL ? services_.webSocketBaseURL() : std::string();
  // The session ID comes from the message and may hold characters with a meaning in a query: "a&b"
  // becomes "a%26b". A refused base URL is passed on as an empty optional.
  parameters.url = relayEndpointURL(base, "/ws/mac-session/" + protocol::roomID(macID_),
                                    "sid=" + percentEncoded(sessionID) + "&role=" +
                                        std::string(protocol::rawValue(*role)));
  parameters.hostTokenHeader = protocol::hostToken(macID_, relayKey_);
  parameters.webSockets = services_.webSockets;
  auto channel = std::make_shared<HostRelayChannel>(std::move(parameters));
  // The bridge keeps no reference, so the receiver must hold the channel; without a callback it is
  // released here.
  if (onIncomingChannel) onIncomingChannel(std::move(channel));
}

}  // namespace corvane::transport::relay
