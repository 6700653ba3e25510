#include "phone_link.hpp"

#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/net/tls_connection.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::phone {

std::optional<LinkOptions> linkOptionsFrom(const GlobalOptions& options) {
  std::optional<PairingTarget> target;
  if (options.url) target = parsePairingURL(*options.url);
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
  platform::net::TlsClientOptions tls;
  tls.host = options_.host;
  tls.port = options_.port;
  tls.presharedKey = protocol::localPresharedKey(options_.code);
  tls.pskIdentity = std::string(protocol::kPskIdentity);
  auto connection = platform::net::makeTlsClientConnection(runtime, std::move(tls));
  channel_ = std::make_shared<transport::PhoneMessageChannel>(std::move(connection), std::move(queue));
}

PhoneLink::~PhoneLink() { channel_->close(); }

void PhoneLink::start() {
  const std::weak_ptr<PhoneLink> weak = weak_from_this();
  channel_->onReady = [weak] {
    auto self = weak.lock();
    if (!self) return;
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
  return "connection closed";
}

int exitCodeFor(const std::optional<transport::TransportError>& error) {
  if (!error) return 0;
  return error->kind == transport::TransportError::Kind::authFailed ? kExitPairingRejected : kExitConnectionError;
}

}  // namespace corvane::phone
