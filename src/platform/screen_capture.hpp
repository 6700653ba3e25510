#pragma once

// Screen capture as the streamer needs it: which displays can be captured,
// and a capture stream for one display that delivers scaled frames on the
// consumer's queue. Shaped after what ScreenStreamer and the display
// enumeration do with it. System audio is platform::AudioCapture's. Real
// implementations: XCB (shm, damage, xfixes, randr) with libswscale
// (platform/linux/x11), Mutter's screen casts over PipeWire
// (platform/linux/wayland); fake: platform/fake/fake_screen_capture.
//
// The ScreenCapture service may be called from any queue. Completions run on
// a platform thread (or, in fakes, wherever the test completes them); the
// caller hops to its own queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/queue.hpp"
#include "platform/geometry.hpp"
#include "platform/pixel_buffer.hpp"

namespace corvane::platform {

// Why the capture service refused or stopped. `userDeclined` is the
// permission refusal (the user, or a stale grant, denied capture): the system
// reports it separately so that the user can be told to repair the grant.
struct CaptureError {
  enum class Kind { userDeclined, failed };
  Kind kind = Kind::failed;
  std::string description;  // human-readable, shown after a fixed prefix

  bool isUserDeclined() const { return kind == Kind::userDeclined; }
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// One display. Sizes are in points of the global display space.
struct CaptureDisplay {
  std::uint32_t id = 0;
  double width = 0;
  double height = 0;
  // Native width in pixels of the display's current mode; nullopt when the
  // mode cannot be read.
  std::optional<std::int64_t> pixelWidth;
  // The window system's name for the display; empty when it has none.
  std::string name;
  friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

using ShareableContentResult = std::variant<std::vector<CaptureDisplay>, CaptureError>;

// What a capture stream delivers and how. Every change is a complete new
// configuration (start, settings update, viewport).
struct CaptureConfiguration {
  // Size of the delivered frames in pixels (the content is scaled into it).
  int width = 0;
  int height = 0;
  // Frames are delivered at most once per this many seconds.
  double minimumFrameInterval = 1.0 / 30;
  PixelFormat pixelFormat = PixelFormat::nv12;
  // How many delivered frames may be alive before capture waits for one to
  // be released.
  int queueDepth = 4;
  // Keep the aspect ratio of the source inside width x height.
  bool scalesToFit = true;
  // Only this rectangle of the display, in the display's points (origin at
  // the display's top-left); nullopt: the whole display.
  std::optional<Rect> sourceRect;
  bool showsCursor = true;
  // Chosen by the consumer to tell its configurations apart: every frame
  // names the one it was captured under.
  std::uint64_t generation = 0;
  friend bool operator==(const CaptureConfiguration&, const CaptureConfiguration&) = default;
};

// complete: the frame shows new content. Every other status marks a delivery
// without new content (an idle screen, a blank or suspended display, the
// stream starting or stopping); the consumer drops those.
enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenFrame {
  PixelBufferPtr buffer;  // may be null for a status-only delivery
  // Presentation time in seconds on the host media clock (Clock::hostTime).
  double presentationTime = 0;
  FrameStatus status = FrameStatus::complete;
  // The configuration the capture had applied when it took the picture.
  std::uint64_t configurationGeneration = 0;
  // With a source rectangle configured: the part of the display the pixels
  // show, in the display's points. Capture works in whole pixels, so this
  // may be a little larger than the rectangle asked for; the pixels fill the
  // frame with no border.
  std::optional<Rect> sourceRect;
};

// Where a stream delivers. The stream keeps these until it is destroyed;
// they hold their consumer weakly.
struct CaptureHandlers {
  std::function<void(ScreenFrame)> onScreenFrame;     // on the screen queue, one at a time
  std::function<void(CaptureError)> onStopped;        // any thread: capture ended by itself
};

using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

class CaptureStream {
 public:
  // Destroying a stream that still runs stops its capture.
  virtual ~CaptureStream() = default;

  // Starts delivering. `completion` runs once, with an error when capture
  // could not start (for example the user declined).
  virtual void start(CaptureCompletion completion) = 0;

  // Replaces the configuration of a running stream. On error nothing changed.
  virtual void updateConfiguration(const CaptureConfiguration& configuration,
                                   CaptureCompletion completion) = 0;

  // Stops delivering; no handler runs once the completion has run.
  virtual void stop(CaptureCompletion completion) = 0;
};

using CaptureStreamPtr = std::shared_ptr<CaptureStream>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The displays that can be captured, in the system's order, or why they
  // cannot be listed (userDeclined when capture is not allowed).
  virtual void getShareableContent(std::function<void(ShareableContentResult)> completion) = 0;

  // The window system's screens (readable without capture permission), in its
  // order, with their names and sizes in points.
  virtual std::vector<CaptureDisplay> screens() = 0;

  // The main display's id.
  virtual std::uint32_t mainDisplayID() = 0;

  // A stream for `display` (one listed by getShareableContent) that will
  // deliver frames on `screenQueue` once started.
  // Fails when the outputs cannot be attached.
  virtual std::variant<CaptureStreamPtr, CaptureError> makeStream(const CaptureDisplay& display,
                                                                  const CaptureConfiguration& configuration,
                                                                  CaptureHandlers handlers,
                                                                  base::QueuePtr screenQueue) = 0;
};

}  // namespace corvane::platform
