/*
 * Copies rectangles of the root window into client memory and works out beforehand whether a copy
 * would show anything new. The usual cycle is checkChanged() and then grab(): the first consumes
 * the damage and reads the pointer into pendingCursor_, the second draws that same pointer and
 * makes it the one that later moves are measured against. A successful grab also records its
 * rectangle and clears invalidated_, which sets the baseline for the next check. Pixels land in a
 * reused shared memory segment or in fallbackImage_, so a grab overwrites the picture before it.
 */
#include "platform/linux/x11/xcb_screen_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::platform::x11 {

namespace {

bool intersects(const PixelRect& a, const PixelRect& b) { return !a.intersect(b).empty(); }

}  // namespace

PixelRect PixelRect::intersect(const PixelRect& o) const {
  const std::int32_t left = std::max(x, o.x);
  const std::int32_t top = std::max(y, o.y);
  const std::int32_t right = std::min(x + width, o.x + o.width);
  const std::int32_t bottom = std::min(y + height, o.y + o.height);
  // Rectangles that only share an edge do not overlap: x 0, width 100 against x 100, width 50
  // gives left = 100 and right = 100. Returning the zero rectangle keeps negative sizes out of the
  // callers' arithmetic.
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

XcbScreenGrabber::XcbScreenGrabber(std::unique_ptr<XcbConnection> connection) : connection_(std::move(connection)) {
  xcb_connection_t* c = connection_->raw();
  if (connection_->hasDamage()) {
    damage_ = xcb_generate_id(c);
    damageRegion_ = xcb_generate_id(c);
    // At this level the server sends an event only when the damage goes from empty to non-empty,
    // so steady drawing does not flood the connection. The next event can come only after
    // checkChanged() has subtracted the damage.
    auto createCookie = xcb_damage_create_checked(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    auto regionCookie = xcb_xfixes_create_region_checked(c, damageRegion_, 0, nullptr);
    XcbReply<xcb_generic_error_t> createError{xcb_request_check(c, createCookie)};
    XcbReply<xcb_generic_error_t> regionError{xcb_request_check(c, regionCookie)};
    if (createError || regionError) {
      // Without a working damage object every frame counts as changed.
      damage_ = 0;
      damageRegion_ = 0;
    }
  }
  if (connection_->hasRandr()) {
    // A monitor that moves, resizes or disappears must reach the capture
    // loop, which re-reads the layout.
    xcb_randr_select_input(c, connection_->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(c);
  }
}

// Server objects are destroyed only over a live connection, but releaseShm() runs in either case
// because the local mapping must be detached even when the server is gone. The flush comes last so
// that the destroy and detach requests are sent before the connection closes.
XcbScreenGrabber::~XcbScreenGrabber() {
  if (!connection_->hasError()) {
    xcb_connection_t* c = connection_->raw();
    if (damage_) xcb_damage_destroy(c, damage_);
    if (damageRegion_) xcb_xfixes_destroy_region(c, damageRegion_);
  }
  releaseShm();
  if (!connection_->hasError()) xcb_flush(connection_->raw());
}

void XcbScreenGrabber::drainEvents() {
  xcb_connection_t* c = connection_->raw();
  // The server assigns extension event numbers at run time, so each one is the extension's base
  // plus a fixed offset.
  const std::uint8_t damageNotify = connection_->damageEventBase() + XCB_DAMAGE_NOTIFY;
  const std::uint8_t screenNotify = connection_->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
  const std::uint8_t randrNotify = connection_->randrEventBase() + XCB_RANDR_NOTIFY;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    // The top bit only marks events sent by another client through SendEvent; without the mask
    // those would match no type.
    const std::uint8_t type = event->response_type & 0x7f;
    if (damage_ && type == damageNotify) damageNotified_ = true;
    if (connection_->hasRandr() && (type == screenNotify || type == randrNotify)) screenChanged_ = true;
    std::free(event);
  }
}

bool XcbScreenGrabber::checkChanged(const PixelRect& rect, bool withCursor) {
  xcb_connection_t* c = connection_->raw();
  drainEvents();

  // Even when this is already true, the requests below still go out: the damage has to be consumed
  // and the pointer read for the grab that follows.
  bool changed = invalidated_ || !damage_ || !(rect == lastRect_);

  // Issue both requests before waiting for either reply.
  xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
  const bool askCursor = withCursor && connection_->hasXfixes();
  if (askCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
  xcb_xfixes_fetch_region_cookie_t regionCookie{};
  const bool askDamage = damage_ && damageNotified_;
  if (askDamage) {
    // Moves all the damage gathered so far into damageRegion_ and empties the damage object, which
    // lets it send its event again. Because this happens before the pixels are read, anything
    // drawn in between raises new damage and is seen by the next check; subtracting after the read
    // would lose it.
    xcb_damage_subtract(c, damage_, XCB_NONE, damageRegion_);
    regionCookie = xcb_xfixes_fetch_region(c, damageRegion_);
    damageNotified_ = false;
  }

  if (askDamage) {
    XcbReply<xcb_xfixes_fetch_region_reply_t> region{xcb_xfixes_fetch_region_reply(c, regionCookie, nullptr)};
    if (!region) {
      // The damage has already left the damage object, so a region that cannot be read must count
      // as a change or the update would be missed.
      changed = true;
    } else {
      const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
      const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
      for (int i = 0; i < count && !changed; ++i) {
        // Damage elsewhere on the root window, for example on another monitor, leaves the answer
        // as it was. The loop ends at the first rectangle that overlaps.
        changed = intersects(rect, {rects[i].x, rects[i].y, rects[i].width, rects[i].height});
      }
    }
  }

  havePendingCursor_ = false;
  if (askCursor) {
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply{xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr)};
    pendingCursor_.valid = false;
    if (reply) {
      pendingCursor_.valid = true;
      // The server reports where the hotspot is, so its offset is taken off to get the image's
      // top-left corner: a pointer at x 500 with xhot 4 starts at 496. The result can be negative
      // at the screen's edge.
      pendingCursor_.x = reply->x - reply->xhot;
      pendingCursor_.y = reply->y - reply->yhot;
      pendingCursor_.width = reply->width;
      pendingCursor_.height = reply->height;
      pendingCursor_.serial = reply->cursor_serial;
      const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
      const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
      pendingCursor_.argb.assign(image, image + std::max(length, 0));
    }
    havePendingCursor_ = true;
    const bool moved = pendingCursor_.valid != cursor_.valid || pendingCursor_.x != cursor_.x ||
                       pendingCursor_.y != cursor_.y || pendingCursor_.serial != cursor_.serial;
    // cursor_ is the pointer in the last grabbed picture, so the move is judged against what the
    // consumer already has. Both places count: a pointer that left `rect` has to be erased from
    // it, and one that entered has to be drawn.
    if (moved && !changed) {
      const PixelRect before{cursor_.x, cursor_.y, cursor_.width, cursor_.height};
      const PixelRect after{pendingCursor_.x, pendingCursor_.y, pendingCursor_.width, pendingCursor_.height};
      changed = (cursor_.valid && intersects(rect, before)) || (pendingCursor_.valid && intersects(rect, after));
    }
  }
  return changed;
}

// True when a segment of at least `bytes` is attached on both sides. It only grows: after 1920 ×
// 1080 (8294400 bytes) a grab of 1280 × 720 (3686400 bytes) reuses it. A failure to create or
// attach it sets shmFailed_, so later grabs go straight to GetImage instead of trying again for
// every frame.
bool XcbScreenGrabber::ensureShm(std::size_t bytes) {
  if (shmFailed_ || !connection_->hasShm()) return false;
  if (shmSegment_ && shmSize_ >= bytes) return true;
  releaseShm();
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    shmFailed_ = true;
    return false;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    shmFailed_ = true;
    return false;
  }
  xcb_connection_t* c = connection_->raw();
  const std::uint32_t segment = xcb_generate_id(c);
  // The server may be unable to attach the segment, for example when it runs on another machine,
  // so the request is checked. The check also waits for the server, which settles its attach
  // before the segment is marked for removal.
  XcbReply<xcb_generic_error_t> error{
      xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0))};
  // Marked for removal now: the kernel frees it once both sides detach, even
  // if this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    shmdt(address);
    shmFailed_ = true;
    return false;
  }
  shmSegment_ = segment;
  shmId_ = id;
  shmAddress_ = static_cast<std::uint8_t*>(address);
  shmSize_ = bytes;
  return true;
}

// shmSegment_ is set only once both sides are attached, so a zero means there is nothing to undo
// and repeated calls do nothing.
void XcbScreenGrabber::releaseShm() {
  if (!shmSegment_) return;
  if (!connection_->hasError()) xcb_shm_detach(connection_->raw(), shmSegment_);
  shmdt(shmAddress_);
  shmSegment_ = 0;
  shmId_ = -1;
  shmAddress_ = nullptr;
  shmSize_ = 0;
}

// Serves a grab with no pointer waiting from checkChanged(). `valid` is cleared first, so that
// after a failure compositeCursor() draws nothing rather than an old pointer.
bool XcbScreenGrabber::fetchCursor(Cursor* into) {
  into->valid = false;
  if (!connection_->hasXfixes()) return false;
  xcb_connection_t* c = connection_->raw();
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply{
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)};
  if (!reply) return false;
  into->valid = true;
  into->x = reply->x - reply->xhot;
  into->y = reply->y - reply->yhot;
  into->width = reply->width;
  into->height = reply->height;
  into->serial = reply->cursor_serial;
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  into->argb.assign(image, image + std::max(length, 0));
  return true;
}

void XcbScreenGrabber::compositeCursor(std::uint8_t* pixels, int stride, const PixelRect& rect) const {
  const Cursor& cur = cursor_;
  // A pixel list shorter than width × height would make the row arithmetic below read past its
  // end.
  if (!cur.valid || cur.argb.size() < static_cast<std::size_t>(cur.width) * static_cast<std::size_t>(cur.height)) {
    return;
  }
  const PixelRect box = rect.intersect({cur.x, cur.y, cur.width, cur.height});
  if (box.empty()) return;
  for (int y = box.y; y < box.y + box.height; ++y) {
    // `y` and `x` are root coordinates, rebased on the pointer for the source and on `rect` for
    // the destination. With the pointer at x -4 and `rect` at 0, `box` starts at 0 and reading
    // starts in source column 4, which skips the part that is off screen.
    const std::uint32_t* src = cur.argb.data() + static_cast<std::size_t>(y - cur.y) * cur.width;
    std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(y - rect.y) * stride;
    for (int x = box.x; x < box.x + box.width; ++x) {
      const std::uint32_t p = src[x - cur.x];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(x - rect.x) * 4;
      // Premultiplied "over": out = src + dst × (255 − alpha) / 255.
      const std::uint32_t inverse = 255 - a;
      // Adding 127 rounds the division to the nearest value. With alpha 128, a source of 100 over
      // 200 gives 100 + (200 × 127 + 127) / 255 = 200. A premultiplied channel is at most its
      // alpha, so the sum stays within 255. The fourth byte is left as it was.
      d[0] = static_cast<std::uint8_t>((p & 0xff) + (d[0] * inverse + 127) / 255);
      d[1] = static_cast<std::uint8_t>(((p >> 8) & 0xff) + (d[1] * inverse + 127) / 255);
      d[2] = static_cast<std::uint8_t>(((p >> 16) & 0xff) + (d[2] * inverse + 127) / 255);
    }
  }
}

XcbScreenGrabber::Image XcbScreenGrabber::grab(const PixelRect& requested, bool withCursor) {
  Image image;
  const xcb_screen_t* screen = connection_->screen();
  // Clipping can make the picture smaller than requested: x 1800, width 200 on a root 1920 wide
  // yields 120 columns. Callers must therefore take the size from the returned Image.
  const PixelRect rect = requested.intersect({0, 0, screen->width_in_pixels, screen->height_in_pixels});
  if (rect.empty() || connection_->rootBitsPerPixel() != 32 || connection_->hasError()) return image;

  xcb_connection_t* c = connection_->raw();
  // At 32 bits a pixel the rows carry no padding, so width × 4 is the stride on both paths below.
  const std::size_t bytes = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
  std::uint8_t* pixels = nullptr;
  if (ensureShm(bytes)) {
    XcbReply<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection_->root(), static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                          static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
        nullptr)};
    if (!reply) return image;
    pixels = shmAddress_;
  } else {
    XcbReply<xcb_get_image_reply_t> reply{xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), ~0u),
        nullptr)};
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return image;
    fallbackImage_.resize(bytes);
    std::memcpy(fallbackImage_.data(), xcb_get_image_data(reply.get()), bytes);
    pixels = fallbackImage_.data();
  }

  if (withCursor) {
    if (havePendingCursor_) {
      // The swap turns the pointer that was just judged into the drawn one and keeps both pixel
      // buffers for reuse.
      std::swap(cursor_, pendingCursor_);
    } else {
      fetchCursor(&cursor_);
    }
    compositeCursor(pixels, rect.width * 4, rect);
  } else {
    // Records that this picture has no pointer, so a later check with the pointer sees `valid`
    // differ and reports a change if the pointer is inside the rectangle.
    cursor_.valid = false;
  }
  havePendingCursor_ = false;
  invalidated_ = false;
  // The unclipped request is kept because checkChanged() compares it with what its caller passes.
  // With the clipped one, a rectangle partly off screen would count as changed at every check.
  lastRect_ = requested;

  image.pixels = pixels;
  image.stride = rect.width * 4;
  image.width = rect.width;
  image.height = rect.height;
  return image;
}

}  // namespace corvane::platform::x11
