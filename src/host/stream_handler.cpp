#include "host/stream_handler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/weak.hpp"
#include "host/client_session.hpp"
#include "host/display_registry.hpp"
#include "host/permission_monitor.hpp"
#include "host/remote_server.hpp"
#include "platform/screen_capture.hpp"
#include "streaming/snapshot_service.hpp"

namespace corvane::host {

namespace client = protocol::client;
namespace server = protocol::server;

namespace {

// Viewports thinner than this (in either direction) are ignored.
constexpr double kMinimumViewportExtent = 0.02;

}  // namespace

StreamHandler::~StreamHandler() {
  // Normally teardown already stopped the stream; this covers a session
  // released with its server at the end of the process.
  if (stream_) stream_->stop();
}

bool StreamHandler::isCurrentStream(std::uint64_t generation) const {
  return !session_.isClosed() && streamGeneration_ == generation;
}

void StreamHandler::stopStream() {
  if (!stream_) return;
  stream_->stop();
  stream_.reset();
}

// --- Messages ---------------------------------------------------------------------

void StreamHandler::handle(const client::StartStream& message, RemoteServer& server) {
  protocol::StreamSettings settings = message.settings;
  const std::uint32_t display = settings.displayID.value_or(server.displayRegistry()->activeDisplayID());
  server.setActiveDisplayID(display);
  settings.displayID = display;
  applyStreamSettings(std::move(settings));
}

void StreamHandler::handle(const client::SetViewport& message, RemoteServer&) {
  if (!stream_) return;
  // A rectangle with a negative width or height is standardised first (its
  // origin moves to the other edge), as rectangle intersection does.
  const double x = message.width < 0 ? message.x + message.width : message.x;
  const double y = message.height < 0 ? message.y + message.height : message.y;
  const double width = std::abs(message.width);
  const double height = std::abs(message.height);
  const double minX = std::max(x, 0.0);
  const double minY = std::max(y, 0.0);
  const double maxX = std::min(x + width, 1.0);
  const double maxY = std::min(y + height, 1.0);
  const platform::Rect region{minX, minY, maxX - minX, maxY - minY};
  // Also false for NaN.
  if (!(region.width > kMinimumViewportExtent && region.height > kMinimumViewportExtent)) return;
  session_.mainQueue()->async(
      base::weakCallback(std::weak_ptr<streaming::VideoStream>(stream_),
                         [region](streaming::VideoStream& stream) { stream.applyRegion(region); }));
}

void StreamHandler::handle(const client::ClearViewport&, RemoteServer&) {
  if (!stream_) return;
  session_.mainQueue()->async(
      base::weakCallback(std::weak_ptr<streaming::VideoStream>(stream_),
                         [](streaming::VideoStream& stream) { stream.applyRegion(std::nullopt); }));
}

void StreamHandler::handle(const client::RequestKeyframe&, RemoteServer&) {
  if (stream_) stream_->requestKeyframe();
}

void StreamHandler::handle(const client::SelectDisplay& message, RemoteServer& server) {
  server.selectDisplay(message.displayID);
}

void StreamHandler::handle(const client::RequestSnapshot& message, RemoteServer& server) {
  // Taking and encoding the picture blocks, so it runs on a queue of its own;
  // the reply goes straight to the channel, whose send works from any queue.
  if (!snapshotQueue_) snapshotQueue_ = session_.runtime().makeQueue("pallimo.snapshot");
  const auto& capture = server.environment().capture;
  snapshotQueue_->async([channel = std::weak_ptr<transport::PeerChannel>(session_.channelPtr()),
                         source = capture.screenshotSource, encoder = capture.jpegEncoder,
                         display = server.displayRegistry()->activeDisplayID(), maxWidth = message.maxWidth] {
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

// --- Stream lifecycle ------------------------------------------------------------------

void StreamHandler::applyStreamSettings(protocol::StreamSettings settings) {
  const std::uint64_t generation = ++streamGeneration_;
  lastStreamSettings_ = settings;

  // Streams are made through the server, so without one there is nothing to
  // start and the check fails.
  auto server = session_.lockServer();
  if (!server || !server->permissionMonitor()->permissions().screenRecording) {
    stopStream();
    const bool stale = server && server->permissionMonitor()->screenRecordingStale();
    session_.send(server::Notice{std::string(stale ? kScreenRecordingResetNotice : kScreenRecordingAllowNotice)});
    if (server) server->refreshConnectedClients();
    return;
  }

  session_.mainQueue()->async(
      base::weakCallback(weak_from_this(), [generation, settings = std::move(settings)](StreamHandler& self) {
        self.runStreamStart(generation, settings);
      }));
}

void StreamHandler::runStreamStart(std::uint64_t generation, protocol::StreamSettings settings) {
  if (!isCurrentStream(generation)) return;
  if (!stream_) {
    createStream(generation, settings);
    return;
  }

  std::weak_ptr<StreamHandler> weak = weak_from_this();
  std::weak_ptr<streaming::VideoStream> updated = stream_;
  stream_->update(settings, [weak, updated, generation, settings](bool applied) {
    auto self = weak.lock();
    if (!self) return;
    if (applied) {
      if (!self->isCurrentStream(generation)) return;
      if (auto server = self->session_.lockServer()) server->refreshConnectedClients();
      return;
    }
    // The running stream cannot take the new settings: replace it once it
    // has fully stopped, so two captures never overlap.
    auto old = updated.lock();
    if (old && self->stream_ == old) self->stream_.reset();
    if (!old) {
      self->createStream(generation, settings);
      return;
    }
    old->stopAndWait(base::weakCallback(
        weak, [generation, settings](StreamHandler& handler) { handler.createStream(generation, settings); }));
  });
}

void StreamHandler::createStream(std::uint64_t generation, const protocol::StreamSettings& settings) {
  if (!isCurrentStream(generation)) return;
  auto server = session_.lockServer();
  if (!server || !server->factories().makeStreamer) return;
  auto stream = server->factories().makeStreamer(settings);
  if (!stream) return;

  stopStream();
  stream_ = stream;
  stream->start(streamCallbacks(generation));
  server->refreshConnectedClients();
}

streaming::StreamCallbacks StreamHandler::streamCallbacks(std::uint64_t generation) {
  std::weak_ptr<StreamHandler> weak = weak_from_this();
  // Packets go to the channel from whichever queue produced them.
  std::weak_ptr<ClientSession> weakSession = session_.weak_from_this();
  streaming::StreamCallbacks callbacks;
  callbacks.onPacket = [weakSession](std::uint8_t kind, base::SharedBuffer payload,
                                     streaming::StreamCallbacks::PacketCompletion done) {
    std::shared_ptr<transport::PeerChannel> channel;
    if (auto session = weakSession.lock()) channel = session->channelPtr();
    if (!channel) {
      if (done) done();
      return;
    }
    // The producer's slot is released whatever the transport made of it.
    channel->sendPacket(kind, std::move(payload), [done = std::move(done)](bool) {
      if (done) done();
    });
  };
  callbacks.onStats = [weakSession](const protocol::StreamStats& stats) {
    if (auto session = weakSession.lock()) session->send(server::StreamStats{stats});
  };
  callbacks.onStreamStarted = [weak, queue = session_.mainQueue()] {
    queue->async(base::weakCallback(weak, [](StreamHandler& self) {
      if (auto owner = self.session_.lockServer()) owner->permissionMonitor()->markScreenRecordingVerified();
    }));
  };
  callbacks.onError = [weak, queue = session_.mainQueue(), generation](streaming::StreamError error) {
    queue->async(base::weakCallback(weak, [generation, error = std::move(error)](StreamHandler& self) {
      self.handleStreamError(error, generation);
    }));
  };
  return callbacks;
}

void StreamHandler::handleStreamError(const streaming::StreamError& error, std::uint64_t generation) {
  auto server = session_.lockServer();
  // A refusal is evidence about the grant whichever stream reported it.
  if (error.deniesPermission() && server) server->permissionMonitor()->screenRecordingDenied();
  if (!isCurrentStream(generation)) return;
  // Once capture has worked in this run and the grant is still there, the
  // capture service's Screen Recording complaint is a stale report.
  const auto& monitor = server ? server->permissionMonitor() : nullptr;
  const bool confirmed =
      monitor && monitor->hasVerifiedScreenRecordingThisLaunch() && monitor->screenCapturePreflight();
  const bool staleComplaint = error.kind == streaming::StreamError::Kind::permissionDenied;
  if (!(confirmed && staleComplaint)) session_.send(server::Notice{error.noticeText()});
  stopStream();
  if (server) server->refreshConnectedClients();
}

bool StreamHandler::teardown() {
  ++streamGeneration_;
  const bool hadStream = stream_ != nullptr;
  stopStream();
  lastStreamSettings_.reset();
  return hadStream;
}

}  // namespace corvane::host
