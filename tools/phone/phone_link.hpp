#pragma once

// The connection every corvane-phone subcommand starts with: the TLS-PSK
// channel to the helper named by the pairing URL (key derived from its code,
// as the phone app derives it) or, with --relay, a relay channel to the
// helper's room sealed with keys from the URL's "id" and "k"; then the hello
// that identifies this phone.
// Callbacks run on the link's queue; the subcommand sets them before start().

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/queue.hpp"
#include "pairing_url.hpp"
#include "phone_command.hpp"
#include "protocol/messages.hpp"
#include "platform/crypto.hpp"
#include "platform/web_socket.hpp"
#include "transport/message_channel.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::phone {

struct RelayTarget {
  std::string webSocketBase;  // ws:// or wss://, no path needed
  std::string macID;
  std::string relayKey;
};

struct LinkOptions {
  std::optional<RelayTarget> relay;
  std::string host;
  std::uint16_t port = 0;
  std::string code;
  protocol::ChannelRole role = protocol::ChannelRole::control;
  std::string deviceName = "corvane-phone";
  // Said in hello; a newer one plays a phone app that was updated first.
  std::int64_t protocolVersion = protocol::kProtocolVersion;
};

// Builds the link options from the global options; prints "invalid pairing
// URL" and returns nullopt when there is no URL, or it lacks a port, a code
// or (without --host) a host.
std::optional<LinkOptions> linkOptionsFrom(const GlobalOptions& options);

// Held in a shared_ptr: the channel's callbacks hold the link weakly.
class PhoneLink : public std::enable_shared_from_this<PhoneLink> {
 public:
  PhoneLink(platform::asio::AsioRuntime& runtime, base::QueuePtr queue, LinkOptions options);
  ~PhoneLink();

  // After the TLS handshake and the hello went out.
  std::function<void()> onReady;
  std::function<void(protocol::ServerMessage)> onMessage;
  std::function<void(std::uint8_t kind, base::SharedBuffer payload)> onPacket;
  std::function<void(std::optional<transport::TransportError>)> onClose;

  void start();
  transport::PhoneChannel& channel() { return *channel_; }

 private:
  LinkOptions options_;
  std::shared_ptr<platform::WebSocketFactory> webSockets_;
  std::shared_ptr<platform::Crypto> crypto_;
  std::shared_ptr<transport::PhoneChannel> channel_;
};

// What a close means for the user: nothing for an orderly close, "pairing
// code rejected" for a failed handshake, "the computer is offline" when the
// relay has no helper in the room, the network error's text otherwise.
std::optional<std::string> closeReason(const std::optional<transport::TransportError>& error);
// The exit code that goes with it.
int exitCodeFor(const std::optional<transport::TransportError>& error);

}  // namespace corvane::phone
