#include "host/client_session.hpp"

#include <utility>
#include <variant>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "host/display_registry.hpp"
#include "host/permission_monitor.hpp"
#include "host/remote_server.hpp"

namespace corvane::host {

namespace {

namespace client = protocol::client;
namespace server = protocol::server;

// The cases only a video channel may send; a control channel's are ignored.
bool isVideoOnly(const protocol::ClientMessage& message) {
  return std::holds_alternative<client::StartStream>(message) ||
         std::holds_alternative<client::SetViewport>(message) ||
         std::holds_alternative<client::RequestKeyframe>(message) ||
         std::holds_alternative<client::ClearViewport>(message);
}

}  // namespace

std::shared_ptr<ClientSession> ClientSession::create(std::shared_ptr<transport::PeerChannel> channel,
                                                     std::weak_ptr<RemoteServer> server, base::Runtime& runtime) {
  // The last reference may be dropped on another queue (a packet or stats
  // callback that held the session while the server went away); the session
  // and what it owns (its stream) live on the main queue, so that is where it
  // is destroyed. Should the main queue never run the task, dropping the task
  // destroys the session all the same.
  struct Release {
    explicit Release(ClientSession* doomed) : session(doomed) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { delete session; }
    ClientSession* session;
  };
  auto* session = new ClientSession(ConstructionToken{}, std::move(channel), std::move(server), runtime);
  return std::shared_ptr<ClientSession>(session, [main = runtime.mainQueue()](ClientSession* doomed) {
    if (main->isCurrent()) {
      delete doomed;
      return;
    }
    main->async([release = std::make_shared<Release>(doomed)] {});
  });
}

ClientSession::ClientSession(ConstructionToken, std::shared_ptr<transport::PeerChannel> channel,
                             std::weak_ptr<RemoteServer> server, base::Runtime& runtime)
    : id_(base::Uuid::random()),
      connectedAt_{runtime.clock().wallTime()},
      channel_(std::move(channel)),
      server_(std::move(server)),
      runtime_(runtime),
      mainQueue_(runtime.mainQueue()),
      stream_(std::make_shared<StreamHandler>(*this)) {}

ClientSession::~ClientSession() = default;

void ClientSession::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  std::weak_ptr<ClientSession> weak = weak_from_this();
  channel_->onReady = [weak, queue = mainQueue_] {
    queue->async(base::weakCallback(weak, [](ClientSession& self) { self.startAuthTimer(); }));
  };
  channel_->onMessage = [weak, queue = mainQueue_](protocol::ClientMessage message) {
    queue->async(
        base::weakCallback(weak, [message = std::move(message)](ClientSession& self) { self.handleMessage(message); }));
  };
  // Upload chunks stay on the channel's queue; the file service moves the
  // work to its own queue.
  channel_->onPacket = base::weakCallback(weak, [](ClientSession& self, std::uint8_t kind, base::SharedBuffer payload) {
    self.handlePacket(kind, std::move(payload));
  });
  channel_->onClose = [weak, queue = mainQueue_](std::optional<transport::TransportError>) {
    queue->async(base::weakCallback(weak, [](ClientSession& self) { self.teardown(); }));
  };
  channel_->start();
}

void ClientSession::send(protocol::ServerMessage message) { channel_->send(std::move(message)); }

// --- Authentication and dispatch ------------------------------------------------

void ClientSession::startAuthTimer() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (isClosed_ || role_) return;
  authTimer_.cancel();
  authTimer_ =
      mainQueue_->asyncAfter(kAuthTimeoutSeconds, base::weakCallback(weak_from_this(), [](ClientSession& self) {
                               if (!self.role_) self.channel_->close();
                             }));
}

void ClientSession::handlePacket(std::uint8_t kind, base::SharedBuffer payload) {
  if (packetRole_.load() != PacketRole::control) return;
  files_.handlePacket(kind, payload);
}

void ClientSession::handleMessage(const protocol::ClientMessage& message) {
  CORVANE_ASSERT_ON(mainQueue_);
  auto server = lockServer();
  if (!server) return;

  if (!role_) {
    // The first message must be hello; anything else ends the channel.
    if (const auto* hello = std::get_if<client::Hello>(&message)) {
      handleHello(*hello, *server);
    } else {
      channel_->close();
    }
    return;
  }

  if (*role_ == protocol::ChannelRole::video) {
    const bool allowed = isVideoOnly(message) || std::holds_alternative<client::Hello>(message) ||
                         std::holds_alternative<client::Ping>(message);
    if (!allowed) {
      channel_->close();
      return;
    }
  } else if (isVideoOnly(message)) {
    return;
  }

  dispatch(message, *server);
}

void ClientSession::dispatch(const protocol::ClientMessage& message, RemoteServer& server) {
  std::visit(
      [&](const auto& value) {
        using Message = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Message, client::Hello>) {
          // Only the first hello counts.
        } else if constexpr (std::is_same_v<Message, client::Ping>) {
          send(server::Pong{});
        } else if constexpr (requires { input_.handle(value, server); }) {
          input_.handle(value, server);
        } else if constexpr (requires { stream_->handle(value, server); }) {
          stream_->handle(value, server);
        } else if constexpr (requires { files_.handle(value, server); }) {
          files_.handle(value, server);
        } else {
          // Every other case belongs to the context handler; a case no
          // handler takes fails to compile here.
          context_.handle(value, server);
        }
      },
      message);
}

void ClientSession::handleHello(const client::Hello& hello, RemoteServer& server) {
  authTimer_.cancel();
  authTimer_ = {};
  role_ = hello.role;
  deviceName_ = hello.deviceName;
  packetRole_.store(hello.role == protocol::ChannelRole::control ? PacketRole::control : PacketRole::video);

  if (hello.version > protocol::kProtocolVersion) {
    mainQueue_->async([weakServer = server_, version = hello.version] {
      auto owner = weakServer.lock();
      if (owner && owner->onNewerClientProtocol) owner->onNewerClientProtocol(version);
    });
  }

  // A video channel waits for startStream.
  if (hello.role == protocol::ChannelRole::video) return;

  files_.sessionStarted(server);
  sendWelcomeSequence(server);
  context_.sessionStarted(server);
  server.refreshConnectedClients();
}

void ClientSession::sendWelcomeSequence(RemoteServer& server) {
  const auto& displays = *server.displayRegistry();
  const auto& pairing = server.pairing();
  const auto [width, height] = displays.activeScreenSize();
  server::Welcome welcome;
  welcome.macName = server.macName();
  welcome.screenWidth = width;
  welcome.screenHeight = height;
  welcome.permissions = server.permissionMonitor()->permissions();
  if (server.remoteAccessEnabled()) {
    welcome.macID = pairing.macID();
    // The relay key never travels through the relay it protects.
    if (!channel_->isRemote()) welcome.relayKey = pairing.relayKey();
  }
  welcome.helperVersion = server.currentHelperVersion();
  welcome.protocolVersion = protocol::kProtocolVersion;
  send(std::move(welcome));

  send(server::Displays{displays.displays(), displays.activeDisplayID()});
  send(currentSystemStatus(server));
  send(currentCursor(server));
  send(server::InputSources{server.inputSourceLanguages(), server.activeInputSourceLanguage()});
}

// --- Teardown -------------------------------------------------------------------

void ClientSession::teardown() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (isClosed_) return;
  isClosed_ = true;
  // onClose may release the last reference to this session.
  auto keepAlive = shared_from_this();

  authTimer_.cancel();
  authTimer_ = {};
  const bool hadStream = stream_->teardown();

  auto server = lockServer();
  if (role_ == protocol::ChannelRole::control && server) {
    input_.teardown(*server);
    files_.teardown(*server);
    context_.teardown(*server);
  }
  if (hadStream && server) server->refreshConnectedClients();

  auto callback = std::move(onClose);
  onClose = nullptr;
  if (callback) callback();
}

}  // namespace corvane::host
