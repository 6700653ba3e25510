#pragma once

// StreamHandler: a session's screen. On a video session it starts, updates,
// narrows and replaces the VideoStream (one per stream start, made through
// the server's factory) and forwards its packets to the channel; on either
// role it answers display selection and snapshots. Stream errors arrive as
// typed values and decide what the phone is told.
//
// Main queue; stream callbacks hop there, packets go straight to the channel
// from the stream's queues. Owned by its ClientSession (shared, so that
// stream callbacks can hold it weakly).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/queue.hpp"
#include "protocol/messages.hpp"
#include "streaming/video_stream.hpp"

namespace corvane::host {

class ClientSession;
class RemoteServer;

// Notices a session sends about the screen (one definition each; the stream
// errors' own texts are streaming::StreamError::noticeText()).
using streaming::kScreenRecordingAllowNotice;
using streaming::kScreenRecordingResetNotice;
inline constexpr std::string_view kSnapshotFailedNotice =
    "Couldn't capture the computer's screen. Check Screen Recording for Corvane Helper.";

// JPEG quality of a snapshot (lowered while the picture is too large).
inline constexpr double kSnapshotQuality = 0.82;

class StreamHandler : public std::enable_shared_from_this<StreamHandler> {
 public:
  explicit StreamHandler(ClientSession& session) : session_(session) {}
  ~StreamHandler();

  void handle(const protocol::client::StartStream&, RemoteServer&);
  void handle(const protocol::client::SetViewport&, RemoteServer&);
  void handle(const protocol::client::ClearViewport&, RemoteServer&);
  void handle(const protocol::client::RequestKeyframe&, RemoteServer&);
  void handle(const protocol::client::SelectDisplay&, RemoteServer&);
  void handle(const protocol::client::RequestSnapshot&, RemoteServer&);

  // Starts, reconfigures or restarts the stream.
  void applyStreamSettings(protocol::StreamSettings settings);

  // Stops the stream for good and makes pending starts stale. True when a
  // stream was running.
  bool teardown();

  bool hasStream() const { return stream_ != nullptr; }
  const std::optional<protocol::StreamSettings>& lastStreamSettings() const { return lastStreamSettings_; }
  std::uint64_t streamGeneration() const { return streamGeneration_; }

 private:
  void runStreamStart(std::uint64_t generation, protocol::StreamSettings settings);
  void createStream(std::uint64_t generation, const protocol::StreamSettings& settings);
  streaming::StreamCallbacks streamCallbacks(std::uint64_t generation);
  void handleStreamError(const streaming::StreamError& error, std::uint64_t generation);
  void stopStream();
  bool isCurrentStream(std::uint64_t generation) const;

  ClientSession& session_;
  std::shared_ptr<streaming::VideoStream> stream_;
  std::optional<protocol::StreamSettings> lastStreamSettings_;
  std::uint64_t streamGeneration_ = 0;
  // "pallimo.snapshot": made on the first snapshot request.
  base::QueuePtr snapshotQueue_;
};

}  // namespace corvane::host
