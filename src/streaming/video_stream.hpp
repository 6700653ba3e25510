#pragma once

// VideoStream: what a video session asks of its screen stream, and what the
// stream tells it back. ScreenStreamer is the real one; host tests implement
// it with scripted streams. The session makes one per stream start through a
// VideoStreamFactory and passes its callbacks to start().
//
// Threads: start, update, applyRegion, stop and stopAndWait are called on the
// main queue, and their completions arrive there. onPacket and onStats may
// arrive on any of the stream's queues; onStreamStarted and onError on the
// main queue or a platform thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "platform/geometry.hpp"
#include "protocol/messages.hpp"

namespace corvane::streaming {

// Notices about screen capture, sent to the phone as they stand.
inline constexpr std::string_view kScreenRecordingResetNotice =
    "Screen Recording needs a reset for Corvane Helper. Open its menu window on the computer and click Reset.";
inline constexpr std::string_view kScreenRecordingAllowNotice =
    "Allow Screen Recording for Corvane Helper: relaunch it inside the desktop session on your computer (X11, or "
    "GNOME on Wayland).";
inline constexpr std::string_view kNoDisplayNotice = "No display available to stream.";
inline constexpr std::string_view kStreamStartFailedPrefix = "Screen stream failed to start: ";
inline constexpr std::string_view kStreamStoppedPrefix = "Screen stream stopped: ";

// Why a stream ended. The session decides on the kind; the phone is shown
// noticeText().
struct StreamError {
  enum class Kind {
    noDisplay,         // capture lists no display
    permissionDenied,  // capture refused to start: the grant is missing or stale
    captureFailed,     // capture could not start for another reason
    captureStopped,    // capture ended by itself after it had started
  };
  Kind kind = Kind::captureFailed;
  // The capture service's own words (captureFailed, captureStopped).
  std::string description;
  // captureStopped: the system withdrew the permission while streaming.
  bool userDeclined = false;

  // Whether the error says the Screen Recording grant is missing.
  bool deniesPermission() const { return kind == Kind::permissionDenied || userDeclined; }
  // The text of the notice for the phone.
  std::string noticeText() const;

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

struct StreamCallbacks {
  // Runs exactly once, after the channel has finished with the packet.
  using PacketCompletion = std::function<void()>;
  using PacketHandler = std::function<void(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion)>;

  // The receiver must accept concurrent calls.
  PacketHandler onPacket;
  std::function<void(const protocol::StreamStats&)> onStats;
  // Capture runs: the permission evidently works.
  std::function<void()> onStreamStarted;
  std::function<void(StreamError)> onError;
};

class VideoStream {
 public:
  virtual ~VideoStream() = default;

  // Starts the stream; the callbacks are kept until stop. A stopped stream
  // is never restarted.
  virtual void start(StreamCallbacks callbacks) = 0;
  // Applies new settings in place; false when that cannot be done (the
  // session then replaces the stream).
  virtual void update(protocol::StreamSettings settings, std::function<void(bool applied)> completion) = 0;
  // Narrows capture to a normalised region of the display, or (nullopt)
  // returns to the whole display.
  virtual void applyRegion(std::optional<platform::Rect> region) = 0;
  virtual void requestKeyframe() = 0;
  // No callback runs after either stop.
  virtual void stop() = 0;
  // Like stop(); `completion` (main queue) runs once capture has fully
  // stopped, so that a replacement never overlaps it.
  virtual void stopAndWait(std::function<void()> completion) = 0;
};

using VideoStreamFactory = std::function<std::shared_ptr<VideoStream>(const protocol::StreamSettings& settings)>;

}  // namespace corvane::streaming
