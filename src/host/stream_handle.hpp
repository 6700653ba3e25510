#pragma once

// StreamHandle: what a video session needs of its screen stream. The real one
// wraps a streaming::ScreenStreamer (screenStreamerFactory); tests give the
// server a factory of scripted streams. The session creates one per stream
// start through the server's factory, sets the callbacks, then calls start().
//
// Threads: start, update, applyRegion, stop and stopAndWait are called on the
// main queue, and their completions arrive there. onPacket and onStats may
// arrive on any of the stream's queues; onError, onPermissionDenied and
// onStreamStarted on the main queue or a platform thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "platform/geometry.hpp"
#include "protocol/messages.hpp"

namespace corvane::host {

class StreamHandle {
 public:
  // Runs exactly once, after the channel has finished with the packet.
  using PacketCompletion = std::function<void()>;
  using PacketHandler = std::function<void(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion)>;

  virtual ~StreamHandle() = default;

  // Set before start().
  PacketHandler onPacket;
  std::function<void(const protocol::StreamStats&)> onStats;
  std::function<void()> onPermissionDenied;
  std::function<void()> onStreamStarted;
  std::function<void(const std::string& text)> onError;

  virtual void start() = 0;
  // Applies new settings in place; false when that cannot be done (the
  // session then replaces the stream).
  virtual void update(protocol::StreamSettings settings, std::function<void(bool applied)> completion) = 0;
  // Narrows capture to a normalised region of the display, or (nullopt)
  // returns to the whole display.
  virtual void applyRegion(std::optional<platform::Rect> region) = 0;
  virtual void requestKeyframe() = 0;
  // No callback runs after either stop.
  virtual void stop() = 0;
  virtual void stopAndWait(std::function<void()> completion) = 0;
};

using StreamFactory = std::function<std::shared_ptr<StreamHandle>(const protocol::StreamSettings& settings)>;

}  // namespace corvane::host
