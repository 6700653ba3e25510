#pragma once

// ClientSession: one phone channel (control or video, local or relayed). It
// waits for the channel's hello, learns the role from it, answers a control
// channel with welcome and the initial state, and then hands every decoded
// ClientMessage to the handler of its area (input, stream, files, context),
// which turns it into calls on the components the server owns. When the
// channel closes, the session tears down once and tells the server through
// onClose.
//
// Main queue: all state, the dispatch and every call into the server. The
// channel's callbacks arrive on its own queue and hop to the main queue,
// except onPacket (upload chunks), which stays on the channel's queue and goes
// to the file handler. Stream callbacks send straight from the stream's
// queues.
//
// Owned by the server (std::shared_ptr); holds the server weakly and does
// nothing with it once it is gone. Every callback it installs holds the
// session weakly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/date.hpp"
#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "host/context_handler.hpp"
#include "host/file_handler.hpp"
#include "host/input_handler.hpp"
#include "host/stream_handler.hpp"
#include "protocol/messages.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::files {
class FileTransferService;
}

namespace corvane::host {

class RemoteServer;

// A channel that has not said hello this long after it became ready is closed.
inline constexpr double kAuthTimeoutSeconds = 5.0;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
  struct ConstructionToken {
    explicit ConstructionToken() = default;
  };

 public:
  // For an already built channel (a local MessageChannel made by the server,
  // or a relay bridge's incoming session).
  static std::shared_ptr<ClientSession> create(std::shared_ptr<transport::PeerChannel> channel,
                                               std::weak_ptr<RemoteServer> server, base::Runtime& runtime);

  ClientSession(ConstructionToken, std::shared_ptr<transport::PeerChannel> channel,
                std::weak_ptr<RemoteServer> server, base::Runtime& runtime);
  ~ClientSession();

  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Installed by the server before start(); called once at the end of
  // teardown.
  std::function<void()> onClose;

  // Installs the channel callbacks, then starts the channel.
  void start();

  // The dispatch; main queue.
  void handleMessage(const protocol::ClientMessage& message);

  // Starts, reconfigures or restarts the stream; main queue. Also used by the
  // server to move a running stream to another display.
  void applyStreamSettings(protocol::StreamSettings settings) { stream_->applyStreamSettings(std::move(settings)); }

  // One-time clean-up after the channel closed; main queue.
  void teardown();

  // --- State, main queue ---------------------------------------------------
  const base::Uuid& id() const { return id_; }
  base::Date connectedAt() const { return connectedAt_; }
  transport::PeerChannel& channel() const { return *channel_; }
  std::optional<protocol::ChannelRole> role() const { return role_; }
  const std::string& deviceName() const { return deviceName_; }
  bool hasStreamer() const { return stream_->hasStream(); }
  const std::optional<protocol::StreamSettings>& lastStreamSettings() const { return stream_->lastStreamSettings(); }
  std::uint64_t streamGeneration() const { return stream_->streamGeneration(); }
  bool isClosed() const { return isClosed_; }

  // --- For the handlers ------------------------------------------------------
  void send(protocol::ServerMessage message);
  std::shared_ptr<RemoteServer> lockServer() const { return server_.lock(); }
  const std::shared_ptr<transport::PeerChannel>& channelPtr() const { return channel_; }
  base::Runtime& runtime() const { return runtime_; }
  const base::QueuePtr& mainQueue() const { return mainQueue_; }
  ContextHandler& context() { return context_; }

 private:
  // Channel events, main queue.
  void startAuthTimer();
  // Channel's queue.
  void handlePacket(std::uint8_t kind, base::SharedBuffer payload);

  void handleHello(const protocol::client::Hello& hello, RemoteServer& server);
  void sendWelcomeSequence(RemoteServer& server);
  void dispatch(const protocol::ClientMessage& message, RemoteServer& server);

  const base::Uuid id_;
  const base::Date connectedAt_;
  const std::shared_ptr<transport::PeerChannel> channel_;
  const std::weak_ptr<RemoteServer> server_;
  base::Runtime& runtime_;
  const base::QueuePtr mainQueue_;

  // One handler per area; each owns what its area keeps per session.
  InputHandler input_{*this};
  const std::shared_ptr<StreamHandler> stream_;
  FileHandler files_{*this};
  ContextHandler context_{*this};

  base::WorkItem authTimer_;
  bool isClosed_ = false;
  std::optional<protocol::ChannelRole> role_;
  std::string deviceName_ = "iPhone";

  // The role as the channel's queue sees it (onPacket): written once, from
  // "none" to the final role, on the main queue.
  enum class PacketRole : std::uint8_t { none, control, video };
  std::atomic<PacketRole> packetRole_{PacketRole::none};

  // Files: the control session's transfer service, made at hello and let go
  // at teardown. Upload chunks reach it from the channel's queue, hence the
  // lock around the pointer.
  void createFileTransfer(RemoteServer& server);
  std::shared_ptr<files::FileTransferService> fileTransfer() const;
  void cancelFileTransfers();
  mutable std::mutex fileTransferMutex_;
  std::shared_ptr<files::FileTransferService> fileTransfer_;
};

}  // namespace corvane::host
