#pragma once

// Reads rectangles of the X root window and knows whether they changed.
// Pixels come through one MIT-SHM segment that is reused for every frame
// (grown only when a larger rectangle is asked for); without MIT-SHM a plain
// GetImage is the fallback. XDamage on the root window tells whether anything
// was drawn since the previous grab; without the extension every grab counts
// as changed. The pointer can be composited from XFixes.
//
// Owned and used by one capture thread; nothing here is thread-safe.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  PixelRect intersect(const PixelRect& o) const;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class XcbScreenGrabber {
 public:
  explicit XcbScreenGrabber(std::unique_ptr<XcbConnection> connection);
  ~XcbScreenGrabber();
  XcbScreenGrabber(const XcbScreenGrabber&) = delete;
  XcbScreenGrabber& operator=(const XcbScreenGrabber&) = delete;

  XcbConnection& connection() { return *connection_; }
  bool tracksDamage() const { return damage_ != 0; }
  bool usesShm() const { return shmSegment_ != 0; }

  // Reads pending X events: damage is remembered for checkChanged(), RandR
  // screen changes for takeScreenChanged().
  void drainEvents();
  // True once after the server reported a change of its screens or monitors.
  bool takeScreenChanged() {
    const bool changed = screenChanged_;
    screenChanged_ = false;
    return changed;
  }

  // Reads X events and reports whether `rect` (root coordinates) may differ
  // from what the previous grab returned: damage inside it, a pointer that
  // moved or changed shape inside it (when `withCursor`), or no damage
  // tracking at all. Consumes the damage seen so far, so the caller grabs
  // right after a true answer.
  bool checkChanged(const PixelRect& rect, bool withCursor);

  // Forgets the previous grab so that the next checkChanged() is true (after
  // a reconfiguration the consumer needs a complete picture).
  void invalidate() { invalidated_ = true; }

  struct Image {
    const std::uint8_t* pixels = nullptr;  // BGRX, 4 bytes a pixel
    int stride = 0;
    int width = 0;
    int height = 0;
  };
  // Reads `rect` (clipped to the root window) and, when `withCursor`, draws
  // the pointer into it. The image stays valid until the next grab. A null
  // `pixels` means the server refused (for example the rectangle is off
  // screen) or the root's pixel format is not 32-bit.
  Image grab(const PixelRect& rect, bool withCursor);

  // Whether the connection to the display broke.
  bool broken() const { return connection_->hasError(); }

 private:
  struct Cursor {
    std::int32_t x = 0, y = 0;  // top-left of the image in root coordinates
    std::uint32_t serial = 0;
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied
    bool valid = false;
  };

  bool ensureShm(std::size_t bytes);
  void releaseShm();
  bool fetchCursor(Cursor* into);
  void compositeCursor(std::uint8_t* pixels, int stride, const PixelRect& rect) const;

  std::unique_ptr<XcbConnection> connection_;
  std::uint32_t damage_ = 0;
  std::uint32_t damageRegion_ = 0;
  bool damageNotified_ = true;
  bool screenChanged_ = false;
  bool invalidated_ = true;

  std::uint32_t shmSegment_ = 0;
  int shmId_ = -1;
  std::uint8_t* shmAddress_ = nullptr;
  std::size_t shmSize_ = 0;
  bool shmFailed_ = false;

  std::vector<std::uint8_t> fallbackImage_;  // only without MIT-SHM

  Cursor cursor_;          // as composited into the last grab
  Cursor pendingCursor_;   // as read by checkChanged()
  bool havePendingCursor_ = false;
  PixelRect lastRect_;
};

}  // namespace corvane::platform::x11
