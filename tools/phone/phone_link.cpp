/*
 * Builds the one connection a subcommand talks through and translates its end into text and an
 * exit code. linkOptionsFrom checks the global options and picks either a relay target or a host
 * and port; the PhoneLink constructor turns that choice into a channel, and from there on both
 * kinds are used alike through channel_. start() wires the channel's callbacks to the link's own,
 * sends the hello first and then reports ready. A close passes through onClose, whose error
 * closeReason and exitCodeFor interpret.
 */
#include "phone_link.hpp"

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/beast_web_socket.hpp"
#include "platform/linux/net/openssl_crypto.hpp"
#include "platform/linux/net/tls_connection.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/relay/mac_relay_bridge.hpp"
#include "transport/relay/relay_channel.hpp"

namespace corvane::phone {

namespace {

// The relay's WebSocket base, as the helper forms it: http(s) become ws(s).
std::optional<std::string> webSocketBase(std::string_view base) {
  auto lower = std::string(base.substr(0, base.find("://")));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = base.find("://") == std::string_view::npos ? "" : base.substr(base.find("://"));
  if (rest.empty()) return std::nullopt;
  if (lower == "https" || lower == "wss") return "wss" + std::string(rest);
  if (lower == "http" || lower == "ws") return "ws" + std::string(rest);
  return std::nullopt;
}

}  // namespace

// Prints the reason itself before each nullopt, so callers only have to return kExitUsage.
std::optional<LinkOptions> linkOptionsFrom(const GlobalOptions& options) {
  std::optional<PairingTarget> target;
  if (options.url) target = parsePairingURL(*options.url);
  if (options.relay) {
    auto base = webSocketBase(*options.relay);
    // Tested before the base, so a URL that cannot be used through a relay is reported even when
    // the relay address is wrong too. The relay key must also pass isValidRelayKey, not merely be
    // present.
    if (!target || !target->macID || !target->relayKey || !protocol::isValidRelayKey(target->relayKey)) {
      printError("the pairing URL has no remote ID and relay key (is remote access on?)");
      return std::nullopt;
    }
    if (!base) {
      printError("invalid relay URL");
      return std::nullopt;
    }
    LinkOptions link;
    link.relay = RelayTarget{*base, *target->macID, *target->relayKey};
    link.code = target->code;
    return link;
  }
  // Applied before the host check below, so a pairing URL without a host is accepted when --host
  // gives one. A relay link has returned by now and ignores --host.
  if (target && options.host) target->host = *options.host;
  if (!target || !target->host) {
    printError("invalid pairing URL");
    return std::nullopt;
  }
  LinkOptions link;
  link.host = *target->host;
  link.port = target->port;
  link.code = target->code;
  return link;
}

PhoneLink::PhoneLink(platform::asio::AsioRuntime& runtime, base::QueuePtr queue, LinkOptions options)
    : options_(std::move(options)) {
  if (options_.relay) {
    // A copy, because the cipher lambda below takes the target along and outlives this
    // constructor.
    const RelayTarget target = *options_.relay;
    webSockets_ = std::make_shared<platform::net::BeastWebSocketFactory>(runtime);
    crypto_ = std::make_shared<platform::net::OpenSslCrypto>();
    transport::relay::RelayChannelParameters parameters;
    const std::string room = protocol::roomID(target.macID);
    parameters.url = transport::relay::relayEndpointURL(
        target.webSocketBase, "/ws/phone/" + room, "role=" + std::string(protocol::rawValue(options_.role)));
    parameters.hostTokenHeader = protocol::hostToken(target.macID, target.relayKey);
    // The session id is known only once the relay reports ready, so the cipher is made then. The
    // lambda owns its share of the crypto object and copies of the target and role, and so needs
    // nothing from the link.
    parameters.makeCipherOnReady = [crypto = crypto_, target, role = options_.role](const std::string& sid) {
      return std::make_shared<transport::relay::RelayCipher>(*crypto, target.macID, target.relayKey, sid, role, false);
    };
    parameters.queue = std::move(queue);
    parameters.sendQueue = runtime.makeQueue("pallimo.relay-send");
    parameters.webSockets = webSockets_;
    channel_ = std::make_shared<transport::relay::PhoneRelayChannel>(std::move(parameters));
    return;
  }
  platform::net::TlsClientOptions tls;
  tls.host = options_.host;
  tls.port = options_.port;
  // The pairing code itself is not sent as the key; the pre-shared key is derived from it, so a
  // wrong code shows up as a failed handshake.
  tls.presharedKey = protocol::localPresharedKey(options_.code);
  tls.pskIdentity = std::string(protocol::kPskIdentity);
  auto connection = platform::net::makeTlsClientConnection(runtime, std::move(tls));
  channel_ = std::make_shared<transport::PhoneMessageChannel>(std::move(connection), std::move(queue));
}

// Relies on both branches of the constructor having set channel_.
PhoneLink::~PhoneLink() { channel_->close(); }

void PhoneLink::start() {
  // Needs a shared_ptr to own the link already: otherwise the weak pointer is empty and every
  // callback below returns without a sound. That is why the wiring is done here and not in the
  // constructor.
  const std::weak_ptr<PhoneLink> weak = weak_from_this();
  channel_->onReady = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Sent before onReady is called, so whatever a subcommand sends from its onReady follows the
    // hello.
    self->channel_->send(
        protocol::client::Hello{self->options_.role, self->options_.deviceName, self->options_.protocolVersion});
    if (self->onReady) self->onReady();
  };
  channel_->onMessage = [weak](protocol::ServerMessage message) {
    auto self = weak.lock();
    if (self && self->onMessage) self->onMessage(std::move(message));
  };
  channel_->onPacket = [weak](std::uint8_t kind, base::SharedBuffer payload) {
    auto self = weak.lock();
    if (self && self->onPacket) self->onPacket(kind, std::move(payload));
  };
  channel_->onClose = [weak](std::optional<transport::TransportError> error) {
    auto self = weak.lock();
    if (self && self->onClose) self->onClose(error);
  };
  channel_->start();
}

std::optional<std::string> closeReason(const std::optional<transport::TransportError>& error) {
  if (!error) return std::nullopt;
  switch (error->kind) {
    case transport::TransportError::Kind::authFailed:
      return "pairing code rejected";
    case transport::TransportError::Kind::network:
      return error->description;
    case transport::TransportError::Kind::macOffline:
      return "the computer is offline";
    case transport::TransportError::Kind::closed:
      return "connection closed";
  }
  // Reached only for a kind outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is added.
  return "connection closed";
}

// Must stay in step with closeReason: no error gives 0, and every kind without a code of its own
// counts as a connection error.
int exitCodeFor(const std::optional<transport::TransportError>& error) {
  if (!error) return 0;
  if (error->kind == transport::TransportError::Kind::macOffline) return kExitComputerOffline;
  return error->kind == transport::TransportError::Kind::authFailed ? kExitPairingRejected : kExitConnectionError;
}

}  // namespace corvane::phone
