#include "host/client_session.hpp"

#include <algorithm>
#include <utility>

#include "files/file_transfer_service.hpp"
#include "host/remote_server.hpp"
#include "input/input_injector.hpp"
#include "platform/pasteboard.hpp"
#include "streaming/snapshot_service.hpp"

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

// Viewports thinner than this (in either direction) are ignored.
constexpr double kMinimumViewportExtent = 0.02;

// After a volume key the system needs a moment before it reports the new
// volume.
constexpr double kVolumeKeyStatusDelay = 0.12;

server::SystemStatus currentSystemStatus(RemoteServer& owner) {
  if (!owner.injector()) return {};
  const auto volume = owner.injector()->outputVolume();
  return {volume.volume, volume.isMuted};
}

server::Cursor currentCursor(RemoteServer& owner) {
  if (!owner.injector()) return {0.5, 0.5};
  const auto position = owner.injector()->normalizedCursorPosition();
  return {position.x, position.y};
}

}  // namespace

std::shared_ptr<ClientSession> ClientSession::create(std::shared_ptr<transport::PeerChannel> channel,
                                                     std::weak_ptr<RemoteServer> server, base::Runtime& runtime) {
  return std::make_shared<ClientSession>(ConstructionToken{}, std::move(channel), std::move(server), runtime);
}

ClientSession::ClientSession(ConstructionToken, std::shared_ptr<transport::PeerChannel> channel,
                             std::weak_ptr<RemoteServer> server, base::Runtime& runtime)
    : id_(base::Uuid::random()),
      connectedAt_{runtime.clock().wallTime()},
      channel_(std::move(channel)),
      server_(std::move(server)),
      runtime_(runtime),
      mainQueue_(runtime.mainQueue()) {}

ClientSession::~ClientSession() {
  // Normally teardown already stopped the stream; this covers a session
  // released with its server at the end of the process.
  if (streamer_) streamer_->stop();
}

void ClientSession::start() {
  std::weak_ptr<ClientSession> weak = weak_from_this();
  channel_->onReady = [weak, queue = mainQueue_] {
    queue->async([weak] {
      if (auto self = weak.lock()) self->startAuthTimer();
    });
  };
  channel_->onMessage = [weak, queue = mainQueue_](protocol::ClientMessage message) {
    queue->async([weak, message = std::move(message)] {
      if (auto self = weak.lock()) self->handleMessage(message);
    });
  };
  // Upload chunks stay on the channel's queue; the file service moves the
  // work to its own queue.
  channel_->onPacket = [weak](std::uint8_t kind, base::SharedBuffer payload) {
    if (auto self = weak.lock()) self->handlePacket(kind, std::move(payload));
  };
  channel_->onClose = [weak, queue = mainQueue_](std::optional<transport::TransportError>) {
    queue->async([weak] {
      if (auto self = weak.lock()) self->teardown();
    });
  };
  channel_->start();
}

void ClientSession::send(protocol::ServerMessage message) { channel_->send(std::move(message)); }

// --- Authentication and dispatch ------------------------------------------------

void ClientSession::startAuthTimer() {
  if (isClosed_ || role_) return;
  authTimer_.cancel();
  authTimer_ = mainQueue_->asyncAfter(kAuthTimeoutSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->role_) self->channel_->close();
  });
}

void ClientSession::handlePacket(std::uint8_t kind, base::SharedBuffer payload) {
  if (packetRole_.load() != PacketRole::control) return;
  if (auto files = fileTransfer()) files->handlePacket(kind, std::move(payload));
}

void ClientSession::handleMessage(const protocol::ClientMessage& message) {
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

  std::visit([&](const auto& value) { handle(value, *server); }, message);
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

  createFileTransfer(server);
  sendWelcomeSequence(server);
  // The running applications (apps, running only) are requested here from
  // the application controller once it exists in this build.
  server.refreshConnectedClients();
}

void ClientSession::sendWelcomeSequence(RemoteServer& server) {
  const auto [width, height] = server.activeScreenSize();
  server::Welcome welcome;
  welcome.macName = server.macName();
  welcome.screenWidth = width;
  welcome.screenHeight = height;
  welcome.permissions = server.permissions();
  if (server.remoteAccessEnabled()) {
    welcome.macID = server.macID();
    // The relay key never travels through the relay it protects.
    if (!channel_->isRemote()) welcome.relayKey = server.relayKey();
  }
  welcome.helperVersion = server.currentHelperVersion();
  welcome.protocolVersion = protocol::kProtocolVersion;
  send(std::move(welcome));

  send(server::Displays{server.displays(), server.activeDisplayID()});
  send(currentSystemStatus(server));
  send(currentCursor(server));
  send(server::InputSources{server.inputSourceLanguages(), server.activeInputSourceLanguage()});
  // frontApp follows here when the front-app monitor has a value.
}

void ClientSession::sendCursorReport(RemoteServer& server) {
  const double now = runtime_.clock().uptime();
  if (now - lastCursorSentAt_ < kCursorReportInterval) return;
  lastCursorSentAt_ = now;
  send(currentCursor(server));
}

// --- Pointer, keyboard and system (input injector) -------------------------------

void ClientSession::handle(const client::PointerMove& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->moveBy(message.dx, message.dy);
  sendCursorReport(server);
}

void ClientSession::handle(const client::PointerTo& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->moveTo(message.x, message.y);
  sendCursorReport(server);
}

void ClientSession::handle(const client::Click& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->click(message.button, message.count);
  // The text-focus monitor's noteClick follows here once it exists.
}

void ClientSession::handle(const client::MouseButton& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->setButton(message.button, message.isDown);
  // On release, the text-focus monitor's noteClick follows here once it exists.
}

void ClientSession::handle(const client::Scroll& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->scroll(message.dx, message.dy);
}

void ClientSession::handle(const client::Text& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->typeText(message.text);
}

void ClientSession::handle(const client::Key& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) {
    injector->pressKey(message.keyPress.keyCode, message.keyPress.modifiers);
  }
}

void ClientSession::handle(const client::Media& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->pressMediaKey(message.key);
  using protocol::MediaKey;
  if (message.key != MediaKey::volumeUp && message.key != MediaKey::volumeDown && message.key != MediaKey::mute) {
    return;
  }
  mainQueue_->asyncAfter(kVolumeKeyStatusDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto owner = self->lockServer()) self->send(currentSystemStatus(*owner));
  });
}

void ClientSession::handle(const client::System& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->performSystemAction(message.action);
}

void ClientSession::handle(const client::SetVolume& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->setOutputVolume(message.volume);
  // Every phone's volume slider follows.
  server.broadcast(currentSystemStatus(server));
}

void ClientSession::handle(const client::PinchZoom& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->pinchZoom(message.delta);
}

void ClientSession::handle(const client::SelectInputSource& message, RemoteServer& server) {
  server.switchInputSource(message.source);
}

void ClientSession::handle(const client::OpenURL& message, RemoteServer& server) {
  const auto& injector = server.injector();
  if (!injector || !injector->openURL(message.url)) send(server::Notice{"Couldn't open " + message.url + "."});
}

void ClientSession::handle(const client::RequestSystemStatus&, RemoteServer& server) {
  send(currentSystemStatus(server));
}

// --- Applications (application controller) --------------------------------------

void ClientSession::handle(const client::RequestApps&, RemoteServer&) {}

void ClientSession::handle(const client::ActivateApp&, RemoteServer&) {}

void ClientSession::handle(const client::LaunchApp&, RemoteServer&) {}

void ClientSession::handle(const client::QuitApp&, RemoteServer&) {}

// --- Displays and snapshots --------------------------------------------------------

void ClientSession::handle(const client::SelectDisplay& message, RemoteServer& server) {
  server.selectDisplay(message.displayID);
}

void ClientSession::handle(const client::RequestSnapshot& message, RemoteServer& server) {
  // Taking and encoding the picture blocks, so it runs on a queue of its own;
  // the reply goes straight to the channel, whose send works from any queue.
  if (!snapshotQueue_) snapshotQueue_ = runtime_.makeQueue("pallimo.snapshot");
  snapshotQueue_->async([channel = std::weak_ptr<transport::PeerChannel>(channel_),
                         source = server.environment().screenshotSource, encoder = server.environment().jpegEncoder,
                         display = server.activeDisplayID(), maxWidth = message.maxWidth] {
    std::optional<base::Bytes> jpeg;
    if (source && encoder) {
      auto result = streaming::SnapshotService::capture(*source, *encoder, display, maxWidth, kSnapshotQuality);
      if (auto* bytes = std::get_if<base::Bytes>(&result)) jpeg = std::move(*bytes);
    }
    auto target = channel.lock();
    if (!target) return;
    if (jpeg) {
      target->send(server::Snapshot{std::move(*jpeg)});
    } else {
      target->send(server::Notice{std::string(kSnapshotFailedNotice)});
    }
  });
}

// --- Clipboard -----------------------------------------------------------------

void ClientSession::handle(const client::SetClipboard& message, RemoteServer& server) {
  if (const auto& pasteboard = server.environment().pasteboard) pasteboard->writeText(message.text);
}

void ClientSession::handle(const client::RequestClipboard&, RemoteServer& server) {
  std::optional<std::string> text;
  if (const auto& pasteboard = server.environment().pasteboard) text = pasteboard->readText();
  send(server::Clipboard{text.value_or("")});
}

// --- Presenter and laser ----------------------------------------------------------

void ClientSession::handle(const client::Presenter&, RemoteServer&) {}

void ClientSession::handle(const client::Laser&, RemoteServer&) {}

// --- Files (file-transfer service) --------------------------------------------------

void ClientSession::createFileTransfer(RemoteServer& server) {
  const auto& environment = server.environment();
  if (!environment.homeFiles) return;
  // Both callbacks hold the session weakly and do nothing once it is gone.
  std::weak_ptr<ClientSession> weak = weak_from_this();
  auto service = files::FileTransferService::create(
      runtime_, environment.homeFiles, environment.fileRevealer,
      [weak](protocol::ServerMessage message) {
        if (auto self = weak.lock()) self->channel_->send(std::move(message));
      },
      [weak](std::uint8_t kind, base::SharedBuffer payload, files::FileTransferService::PacketCompletion done) {
        if (auto self = weak.lock()) {
          self->channel_->sendPacket(kind, std::move(payload), std::move(done));
        } else if (done) {
          done(false);
        }
      });
  std::lock_guard lock(fileTransferMutex_);
  fileTransfer_ = std::move(service);
}

std::shared_ptr<files::FileTransferService> ClientSession::fileTransfer() const {
  std::lock_guard lock(fileTransferMutex_);
  return fileTransfer_;
}

void ClientSession::cancelFileTransfers() {
  std::shared_ptr<files::FileTransferService> files;
  {
    std::lock_guard lock(fileTransferMutex_);
    files = std::move(fileTransfer_);
  }
  // Runs even though the session lets go of the service here: handles
  // closed, temporary files removed.
  if (files) files->cancelAll();
}

void ClientSession::handle(const client::ListFiles& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->list(message.path);
}

void ClientSession::handle(const client::RequestFile& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->requestFile(message.path, message.transferID, channel_->isRemote());
}

void ClientSession::handle(const client::StartFileUpload& message, RemoteServer&) {
  if (auto files = fileTransfer()) {
    files->startUpload(message.transferID, message.fileName, message.totalBytes, channel_->isRemote());
  }
}

void ClientSession::handle(const client::FinishFileUpload& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->finishUpload(message.transferID);
}

void ClientSession::handle(const client::FileChunkAck& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->acknowledgeDownload(message.transferID, message.receivedBytes);
}

void ClientSession::handle(const client::CancelFileTransfer& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->cancel(message.transferID);
}

void ClientSession::handle(const client::RevealFileOnMac& message, RemoteServer&) {
  if (auto files = fileTransfer()) files->reveal(message.path);
}

// --- Liveness -------------------------------------------------------------------

void ClientSession::handle(const client::Ping&, RemoteServer&) { send(server::Pong{}); }

// --- Stream ---------------------------------------------------------------------

void ClientSession::handle(const client::StartStream& message, RemoteServer& server) {
  protocol::StreamSettings settings = message.settings;
  const std::uint32_t display = settings.displayID.value_or(server.activeDisplayID());
  server.setActiveDisplayID(display);
  settings.displayID = display;
  applyStreamSettings(std::move(settings));
}

void ClientSession::handle(const client::SetViewport& message, RemoteServer&) {
  if (!streamer_) return;
  const double minX = std::max(message.x, 0.0);
  const double minY = std::max(message.y, 0.0);
  const double maxX = std::min(message.x + message.width, 1.0);
  const double maxY = std::min(message.y + message.height, 1.0);
  const platform::Rect region{minX, minY, maxX - minX, maxY - minY};
  // Also false for NaN.
  if (!(region.width > kMinimumViewportExtent && region.height > kMinimumViewportExtent)) return;
  mainQueue_->async([weakStreamer = std::weak_ptr<StreamHandle>(streamer_), region] {
    if (auto streamer = weakStreamer.lock()) streamer->applyRegion(region);
  });
}

void ClientSession::handle(const client::RequestKeyframe&, RemoteServer&) {
  if (streamer_) streamer_->requestKeyframe();
}

void ClientSession::handle(const client::ClearViewport&, RemoteServer&) {
  if (!streamer_) return;
  mainQueue_->async([weakStreamer = std::weak_ptr<StreamHandle>(streamer_)] {
    if (auto streamer = weakStreamer.lock()) streamer->applyRegion(std::nullopt);
  });
}

void ClientSession::applyStreamSettings(protocol::StreamSettings settings) {
  const std::uint64_t generation = ++streamGeneration_;
  lastStreamSettings_ = settings;

  // Streams are made through the server, so without one there is nothing to
  // start and the check fails.
  auto server = lockServer();
  if (!server || !server->permissions().screenRecording) {
    if (streamer_) {
      streamer_->stop();
      streamer_.reset();
    }
    const bool stale = server && server->screenRecordingStale();
    send(server::Notice{std::string(stale ? kScreenRecordingResetNotice : kScreenRecordingAllowNotice)});
    if (server) server->refreshConnectedClients();
    return;
  }

  mainQueue_->async([weak = weak_from_this(), generation, settings = std::move(settings)] {
    if (auto self = weak.lock()) self->runStreamStart(generation, settings);
  });
}

void ClientSession::runStreamStart(std::uint64_t generation, protocol::StreamSettings settings) {
  if (!isCurrentStream(generation)) return;
  if (!streamer_) {
    createStreamer(generation, settings);
    return;
  }

  std::weak_ptr<ClientSession> weak = weak_from_this();
  std::weak_ptr<StreamHandle> updated = streamer_;
  streamer_->update(settings, [weak, updated, generation, settings](bool applied) {
    auto self = weak.lock();
    if (!self) return;
    if (applied) {
      if (!self->isCurrentStream(generation)) return;
      if (auto server = self->lockServer()) server->refreshConnectedClients();
      return;
    }
    // The running stream cannot take the new settings: replace it once it
    // has fully stopped, so two captures never overlap.
    auto old = updated.lock();
    if (old && self->streamer_ == old) self->streamer_.reset();
    if (!old) {
      self->createStreamer(generation, settings);
      return;
    }
    old->stopAndWait([weak, generation, settings] {
      if (auto session = weak.lock()) session->createStreamer(generation, settings);
    });
  });
}

void ClientSession::createStreamer(std::uint64_t generation, const protocol::StreamSettings& settings) {
  if (!isCurrentStream(generation)) return;
  auto server = lockServer();
  if (!server || !server->factories().makeStreamer) return;
  auto streamer = server->factories().makeStreamer(settings);
  if (!streamer) return;

  std::weak_ptr<ClientSession> weak = weak_from_this();
  streamer->onPacket = [weak](std::uint8_t kind, base::SharedBuffer payload, StreamHandle::PacketCompletion done) {
    std::shared_ptr<transport::PeerChannel> channel;
    if (auto self = weak.lock()) channel = self->channel_;
    if (!channel) {
      if (done) done();
      return;
    }
    // The producer's slot is released whatever the transport made of it.
    channel->sendPacket(kind, std::move(payload), [done = std::move(done)](bool) {
      if (done) done();
    });
  };
  streamer->onStats = [weak](const protocol::StreamStats& stats) {
    if (auto self = weak.lock()) self->send(server::StreamStats{stats});
  };
  streamer->onPermissionDenied = [weak, queue = mainQueue_] {
    queue->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto owner = self->lockServer()) owner->screenRecordingDenied();
    });
  };
  streamer->onStreamStarted = [weak, queue = mainQueue_] {
    queue->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto owner = self->lockServer()) owner->markScreenRecordingVerified();
    });
  };
  streamer->onError = [weak, queue = mainQueue_, generation](const std::string& text) {
    queue->async([weak, generation, text] {
      if (auto self = weak.lock()) self->handleStreamError(text, generation);
    });
  };

  if (streamer_) streamer_->stop();
  streamer_ = streamer;
  streamer->start();
  server->refreshConnectedClients();
}

void ClientSession::handleStreamError(const std::string& text, std::uint64_t generation) {
  if (!isCurrentStream(generation)) return;
  auto server = lockServer();
  // Once capture has worked in this run and the grant is still there, a
  // Screen Recording complaint is a stale report of the capture service.
  const bool confirmed = server && server->hasVerifiedScreenRecordingThisLaunch() && server->screenCapturePreflight();
  if (!(confirmed && text.find("Screen Recording") != std::string::npos)) send(server::Notice{text});
  if (streamer_) {
    streamer_->stop();
    streamer_.reset();
  }
  if (server) server->refreshConnectedClients();
}

// --- Teardown -------------------------------------------------------------------

void ClientSession::teardown() {
  if (isClosed_) return;
  isClosed_ = true;
  // onClose may release the last reference to this session.
  auto keepAlive = shared_from_this();

  ++streamGeneration_;
  authTimer_.cancel();
  authTimer_ = {};

  const bool hadStreamer = streamer_ != nullptr;
  if (streamer_) {
    streamer_->stop();
    streamer_.reset();
  }
  lastStreamSettings_.reset();

  auto server = lockServer();
  if (role_ == protocol::ChannelRole::control) {
    // A phone that vanishes mid-drag must not leave a button held down.
    if (const auto& injector = server ? server->injector() : nullptr) {
      if (injector->leftDown()) injector->setButton(protocol::MouseButton::left, false);
      if (injector->rightDown()) injector->setButton(protocol::MouseButton::right, false);
    }
    cancelFileTransfers();
    // The laser is hidden here once that component exists in this build.
  }
  if (hadStreamer && server) server->refreshConnectedClients();

  auto callback = std::move(onClose);
  onClose = nullptr;
  if (callback) callback();
}

}  // namespace corvane::host
