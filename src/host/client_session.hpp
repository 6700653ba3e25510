#pragma once

// ClientSession: one phone channel (control or video, local or relayed). It
// waits for the channel's hello, learns the role from it, answers a control
// channel with welcome and the initial state, and then turns every decoded
// ClientMessage into calls on the components the server owns, sending the
// replies back. A video session owns its screen stream. When the channel
// closes, the session tears down once and tells the server through onClose.
//
// Main queue: all state, the dispatch and every call into the server. The
// channel's callbacks arrive on its own queue and hop to the main queue,
// except onPacket (upload chunks), which stays on the channel's queue. Stream
// callbacks send straight from the stream's queues.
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
#include "host/stream_handle.hpp"
#include "protocol/messages.hpp"
#include "transport/peer_channel.hpp"

namespace corvane::files {
class FileTransferService;
}

namespace corvane::host {

class RemoteServer;

// Texts of the notices a session sends.
inline constexpr std::string_view kScreenRecordingResetNotice =
    "Screen Recording needs a reset for Corvane Helper. Open its menu on the Mac and click Reset.";
inline constexpr std::string_view kScreenRecordingAllowNotice =
    "Allow Screen Recording for Corvane Helper in System Settings on your Mac, then relaunch it.";
inline constexpr std::string_view kSnapshotFailedNotice =
    "Couldn't capture the Mac screen. Check Screen Recording for Corvane Helper.";

// A channel that has not said hello this long after it became ready is closed.
inline constexpr double kAuthTimeoutSeconds = 5.0;
// At most one cursor reply per this many seconds of uptime.
inline constexpr double kCursorReportInterval = 0.016;
// JPEG quality of a snapshot (lowered while the picture is too large).
inline constexpr double kSnapshotQuality = 0.82;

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
  void applyStreamSettings(protocol::StreamSettings settings);

  // One-time clean-up after the channel closed; main queue.
  void teardown();

  // --- State, main queue ---------------------------------------------------
  const base::Uuid& id() const { return id_; }
  base::Date connectedAt() const { return connectedAt_; }
  transport::PeerChannel& channel() const { return *channel_; }
  std::optional<protocol::ChannelRole> role() const { return role_; }
  const std::string& deviceName() const { return deviceName_; }
  bool hasStreamer() const { return streamer_ != nullptr; }
  const std::optional<protocol::StreamSettings>& lastStreamSettings() const { return lastStreamSettings_; }
  std::uint64_t streamGeneration() const { return streamGeneration_; }
  bool isClosed() const { return isClosed_; }

 private:
  std::shared_ptr<RemoteServer> lockServer() const { return server_.lock(); }
  void send(protocol::ServerMessage message);

  // Channel events, main queue.
  void startAuthTimer();
  // Channel's queue.
  void handlePacket(std::uint8_t kind, base::SharedBuffer payload);

  void handleHello(const protocol::client::Hello& hello, RemoteServer& server);
  void sendWelcomeSequence(RemoteServer& server);
  void sendCursorReport(RemoteServer& server);

  // Streams.
  void runStreamStart(std::uint64_t generation, protocol::StreamSettings settings);
  void createStreamer(std::uint64_t generation, const protocol::StreamSettings& settings);
  void handleStreamError(const std::string& text, std::uint64_t generation);
  bool isCurrentStream(std::uint64_t generation) const { return !isClosed_ && streamGeneration_ == generation; }

  // One entry per message case (once the role is known). Entries that use a
  // component another part of the helper provides stay small so they can be
  // filled in independently.
  void handle(const protocol::client::Hello&, RemoteServer&) {}  // only the first hello counts
  void handle(const protocol::client::PointerMove&, RemoteServer&);
  void handle(const protocol::client::PointerTo&, RemoteServer&);
  void handle(const protocol::client::Click&, RemoteServer&);
  void handle(const protocol::client::MouseButton&, RemoteServer&);
  void handle(const protocol::client::Scroll&, RemoteServer&);
  void handle(const protocol::client::Text&, RemoteServer&);
  void handle(const protocol::client::Key&, RemoteServer&);
  void handle(const protocol::client::Media&, RemoteServer&);
  void handle(const protocol::client::System&, RemoteServer&);
  void handle(const protocol::client::RequestApps&, RemoteServer&);
  void handle(const protocol::client::ActivateApp&, RemoteServer&);
  void handle(const protocol::client::LaunchApp&, RemoteServer&);
  void handle(const protocol::client::QuitApp&, RemoteServer&);
  void handle(const protocol::client::StartStream&, RemoteServer&);
  void handle(const protocol::client::SelectDisplay&, RemoteServer&);
  void handle(const protocol::client::SetClipboard&, RemoteServer&);
  void handle(const protocol::client::SetVolume&, RemoteServer&);
  void handle(const protocol::client::PinchZoom&, RemoteServer&);
  void handle(const protocol::client::SelectInputSource&, RemoteServer&);
  void handle(const protocol::client::RequestSnapshot&, RemoteServer&);
  void handle(const protocol::client::SetViewport&, RemoteServer&);
  void handle(const protocol::client::OpenURL&, RemoteServer&);
  void handle(const protocol::client::Presenter&, RemoteServer&);
  void handle(const protocol::client::Laser&, RemoteServer&);
  void handle(const protocol::client::ListFiles&, RemoteServer&);
  void handle(const protocol::client::RequestFile&, RemoteServer&);
  void handle(const protocol::client::StartFileUpload&, RemoteServer&);
  void handle(const protocol::client::FinishFileUpload&, RemoteServer&);
  void handle(const protocol::client::FileChunkAck&, RemoteServer&);
  void handle(const protocol::client::CancelFileTransfer&, RemoteServer&);
  void handle(const protocol::client::RevealFileOnMac&, RemoteServer&);
  void handle(const protocol::client::Ping&, RemoteServer&);
  void handle(const protocol::client::RequestClipboard&, RemoteServer&);
  void handle(const protocol::client::RequestSystemStatus&, RemoteServer&);
  void handle(const protocol::client::RequestKeyframe&, RemoteServer&);
  void handle(const protocol::client::ClearViewport&, RemoteServer&);

  const base::Uuid id_;
  const base::Date connectedAt_;
  const std::shared_ptr<transport::PeerChannel> channel_;
  const std::weak_ptr<RemoteServer> server_;
  base::Runtime& runtime_;
  const base::QueuePtr mainQueue_;

  std::shared_ptr<StreamHandle> streamer_;
  std::optional<protocol::StreamSettings> lastStreamSettings_;
  std::uint64_t streamGeneration_ = 0;
  double lastCursorSentAt_ = 0;
  base::WorkItem authTimer_;
  // "pallimo.snapshot": made on the first snapshot request.
  base::QueuePtr snapshotQueue_;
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
