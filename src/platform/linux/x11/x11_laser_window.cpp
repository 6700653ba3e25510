/*
 * Draws a laser dot in a small X window and moves and fades it. orderFront creates the window on
 * first use; until then positions and fades are only stored. Moves go to the server directly from
 * the calling thread, while a fade only records its start, end and duration, and the animate
 * thread works out the opacity and redraws. mutex_ guards the state and the connection shared by
 * both sides, and methods ending in Locked expect the caller to hold it.
 */
#include "platform/linux/x11/x11_laser_window.hpp"

#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The laser colour (1.0, 0.18, 0.22).
constexpr double kRed = 255, kGreen = 46, kBlue = 56;
// Radii and widths are in pixels from the centre of the dot; alphas are fractions of full opacity.
constexpr double kGlowRadius = 23;
constexpr double kGlowAlpha = 0.28;
constexpr double kShadowRadius = 18;
constexpr double kCoreRadius = 8;
constexpr double kRingWidth = 2;
constexpr double kRingAlpha = 0.85;
// The composited window holds the halo; the shaped one only the core.
constexpr int kCompositedSide = 96;
// Exactly twice kCoreRadius, so the core touches all four edges. A larger core needs a larger
// side, or it is cut off.
constexpr int kShapedSide = 16;
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// Antialiasing over one pixel: a pixel centre 0.5 outside an edge gives 0, one on the edge 0.5,
// and one 0.5 inside gives 1.
double coverage(double inside) { return std::clamp(inside + 0.5, 0.0, 1.0); }

// The dot as premultiplied 0xAARRGGBB pixels, side x side, centred.
std::vector<std::uint32_t> renderDot(int side, bool withGlow, double opacity) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * side, 0);
  const double centre = side / 2.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Distances are measured from pixel centres, hence the 0.5; with an even side the dot is
      // symmetric about the middle of the window.
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      // The halo: the glow disc, and its shadow spreading kShadowRadius out.
      double glowA = 0;
      if (withGlow) {
        const double disc = coverage(kGlowRadius - d) * kGlowAlpha;
        const double beyond = std::max(0.0, d - kGlowRadius);
        // A Gaussian falloff with a divisor of 81: the shadow is 0.3 up to the disc's edge and
        // about 0.11 nine pixels beyond it. At the border of the 96 pixel window it rounds to
        // zero, so no square outline shows.
        const double shadow = 0.3 * std::exp(-(beyond * beyond) / (kShadowRadius * kShadowRadius / 4));
        // Joins the two layers as one over the other instead of adding them. At d = 23 the disc
        // gives 0.14, so the halo is 0.14 + 0.3 * 0.86, about 0.4.
        glowA = std::min(1.0, disc + shadow * (1 - disc));
      }
      // The core: red, with a white ring at its edge.
      const double coreA = coverage(kCoreRadius - d);
      // Blends towards white from 6 pixels outwards. At d = 7 the ring is 0.85, which lifts green
      // from 46 to about 224.
      const double ring = coverage(d - (kCoreRadius - kRingWidth)) * kRingAlpha;
      const double coreR = kRed + (255 - kRed) * ring;
      const double coreG = kGreen + (255 - kGreen) * ring;
      const double coreB = kBlue + (255 - kBlue) * ring;
      // Core over glow, premultiplied.
      const double a = coreA + glowA * (1 - coreA);
      const double r = coreR * coreA + kRed * glowA * (1 - coreA);
      const double g = coreG * coreA + kGreen * glowA * (1 - coreA);
      const double b = coreB * coreA + kBlue * glowA * (1 - coreA);
      // Opacity scales colour and alpha alike, which keeps the pixel premultiplied. Solid core red
      // at opacity 0.5 becomes alpha 128, red 128, green 23, blue 28.
      auto channel = [opacity](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v * opacity, 0.0, 255.0)));
      };
      pixels[static_cast<std::size_t>(y) * side + x] =
          channel(a * 255) << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
    }
  }
  return pixels;
}

// The core's disc as one rectangle per row.
std::vector<xcb_rectangle_t> coreSpans(int side) {
  std::vector<xcb_rectangle_t> spans;
  const double centre = side / 2.0;
  for (int y = 0; y < side; ++y) {
    int first = -1, last = -1;
    for (int x = 0; x < side; ++x) {
      // For side 16, row 0 lies 7.5 above the centre, so columns 5 to 10 are inside and the span
      // starts at 5 with width 6.
      if (std::hypot(x + 0.5 - centre, y + 0.5 - centre) < kCoreRadius) {
        if (first < 0) first = x;
        last = x;
      }
    }
    // Rows are added from top to bottom, one span each, which is the order that YX_BANDED promises
    // the server in drawLocked.
    if (first >= 0) {
      spans.push_back({static_cast<std::int16_t>(first), static_cast<std::int16_t>(y),
                       static_cast<std::uint16_t>(last - first + 1), 1});
    }
  }
  return spans;
}

// The 0 asks the server to create the atom if it does not exist, so NONE comes back only when the
// request fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply{
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A round trip: the server handles a connection's requests in order, so once this reply arrives
// the earlier ones have been processed.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A 32-bit TrueColor visual of the screen, or 0.
xcb_visualid_t argbVisual(xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return visuals.data->visual_id;
    }
  }
  return 0;
}

}  // namespace

// The thread starts in the body, when all members are already constructed, and sleeps until there
// is something to draw.
X11LaserWindow::X11LaserWindow(std::string displayName) : displayName_(std::move(displayName)) {
  OwnWindows::add(this);
  animator_ = std::thread([this] { animate(); });
}

X11LaserWindow::~X11LaserWindow() {
  OwnWindows::remove(this);
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that animate cannot test the flag and then go to sleep between this
    // change and the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread uses the connection, so it has to end before the window and its resources are
  // destroyed.
  animator_.join();
  if (connection_ && window_) {
    xcb_connection_t* c = connection_->raw();
    xcb_destroy_window(c, window_);
    xcb_free_pixmap(c, pixmap_);
    xcb_free_gc(c, gc_);
    xcb_flush(c);
  }
}

// Creates the window once and returns true on later calls. A failed connection is remembered and
// not tried again by this object. The choice between alpha and shape is also made here, and
// depth_, side_ and the drawing path all follow from it.
bool X11LaserWindow::ensureWindowLocked() {
  if (window_) return true;
  if (connectFailed_) return false;
  connection_ = XcbConnection::open(displayName_);
  if (!connection_) {
    connectFailed_ = true;
    return false;
  }
  xcb_connection_t* c = connection_->raw();
  xcb_screen_t* screen = connection_->screen();

  // A compositing manager owns the _NET_WM_CM_S<screen> selection.
  bool compositor = false;
  if (xcb_atom_t cm = internAtom(c, "_NET_WM_CM_S0"); cm != XCB_ATOM_NONE) {
    XcbReply<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, cm), nullptr)};
    compositor = owner && owner->owner != XCB_NONE;
  }
  // Without a 32-bit visual the shaped form is used even when a compositor runs.
  const xcb_visualid_t argb = compositor ? argbVisual(screen) : 0;
  composited_ = argb != 0;
  depth_ = composited_ ? 32 : screen->root_depth;
  side_ = composited_ ? kCompositedSide : kShapedSide;
  const xcb_visualid_t visual = composited_ ? argb : screen->root_visual;

  xcb_colormap_t colormap = screen->default_colormap;
  if (composited_) {
    colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
  }
  pixmap_ = xcb_generate_id(c);
  xcb_create_pixmap(c, depth_, pixmap_, screen->root, static_cast<std::uint16_t>(side_),
                    static_cast<std::uint16_t>(side_));
  // A graphics context works only with drawables of its own depth, so it is created from the
  // pixmap, not from the root window.
  gc_ = xcb_generate_id(c);
  xcb_create_gc(c, gc_, pixmap_, 0, nullptr);

  window_ = xcb_generate_id(c);
  // Value order follows the mask bits: back pixmap, border pixel, override
  // redirect, colormap.
  const std::uint32_t values[] = {pixmap_, 0, 1, colormap};
  xcb_create_window(c, depth_, window_, screen->root, 0, 0, static_cast<std::uint16_t>(side_),
                    static_cast<std::uint16_t>(side_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
  if (composited_) xcb_free_colormap(c, colormap);

  // Clicks go through: the window takes no input anywhere.
  if (connection_->hasXfixes()) {
    // An empty input region lets no point of the window receive the pointer. The fallback below
    // does the same through the Shape extension with a list of zero rectangles.
    const xcb_xfixes_region_t empty = xcb_generate_id(c);
    xcb_xfixes_create_region(c, empty, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c, window_, XCB_SHAPE_SK_INPUT, 0, 0, empty);
    xcb_xfixes_destroy_region(c, empty);
  } else {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0,
                         nullptr);
  }
  static constexpr char kTitle[] = "Corvane Helper laser pointer";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof kTitle - 1,
                      kTitle);
  if (xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID"); pidAtom != XCB_ATOM_NONE) {
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // No opacity equals -1, so the next call is certain to draw. The pixmap's contents are undefined
  // until then.
  drawnOpacity_ = -1;
  drawLocked(currentOpacityLocked());
  return true;
}

void X11LaserWindow::placeLocked() {
  if (!window_) return;
  // The dot position is relative to the frame, and the window is centred on it: frame x 1920, dot
  // x 100 and side 96 give 1972. Each move also raises the window above its siblings.
  const std::int32_t values[] = {
      static_cast<std::int32_t>(std::lround(frame_.x + dot_.x - side_ / 2.0)),
      static_cast<std::int32_t>(std::lround(frame_.y + dot_.y - side_ / 2.0)),
      XCB_STACK_MODE_ABOVE,
  };
  xcb_configure_window(connection_->raw(), window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, values);
  xcb_flush(connection_->raw());
}

void X11LaserWindow::drawLocked(double opacity) {
  if (!window_) return;
  xcb_connection_t* c = connection_->raw();
  // Without a compositor there is no partial transparency: the dot is shown
  // through the first half of a fade in and the last half of a fade out.
  if (!composited_) opacity = opacity >= 0.5 ? 1 : 0;
  if (opacity == drawnOpacity_) return;
  // The shaped window is painted at full strength; whether it shows is decided by its bounding
  // shape, and an empty one hides it while it stays mapped.
  const auto pixels = renderDot(side_, composited_, composited_ ? opacity : 1);
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(side_),
                static_cast<std::uint16_t>(side_), 0, 0, 0, depth_,
                static_cast<std::uint32_t>(pixels.size() * sizeof(std::uint32_t)),
                reinterpret_cast<const std::uint8_t*>(pixels.data()));
  if (!composited_) {
    const auto spans = opacity > 0 ? coreSpans(side_) : std::vector<xcb_rectangle_t>{};
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0, 0,
                         static_cast<std::uint32_t>(spans.size()), spans.data());
  }
  // A width and height of 0 reach to the window's far edges, so the whole window is repainted from
  // its background.
  xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
  xcb_flush(c);
  drawnOpacity_ = opacity;
}

// Linear in time: 0.05 seconds into a 0.2 second fade from 0 to 1 gives 0.25. A duration of zero
// or less jumps to the target and avoids the division.
double X11LaserWindow::currentOpacityLocked() const {
  if (fadeSeconds_ <= 0) return fadeTo_;
  const double t = std::chrono::duration<double>(Clock::now() - fadeStart_).count() / fadeSeconds_;
  if (t >= 1) return fadeTo_;
  return fadeFrom_ + (fadeTo_ - fadeFrom_) * std::max(t, 0.0);
}

// Holds the mutex except while waiting, so callers can get in between frames.
void X11LaserWindow::animate() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (window_) {
      drawLocked(currentOpacityLocked());
      // Nothing is selected, but errors of unchecked requests queue here.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->raw())) std::free(event);
    }
    const bool fading = window_ && currentOpacityLocked() != fadeTo_;
    if (fading) {
      wake_.wait_for(lock, kFrameInterval);
    } else {
      // One more pass after the fade ends draws its final opacity.
      if (window_ && drawnOpacity_ != (composited_ ? fadeTo_ : (fadeTo_ >= 0.5 ? 1 : 0))) continue;
      // Needs no predicate: changes are made under the mutex and the loop examines the state again
      // after every wake, so a spurious one does no harm.
      wake_.wait(lock);
    }
  }
}

Rect X11LaserWindow::frame() {
  std::lock_guard lock(mutex_);
  return frame_;
}

void X11LaserWindow::setFrame(const Rect& frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
  placeLocked();
}

void X11LaserWindow::setDotPosition(Point centre) {
  std::lock_guard lock(mutex_);
  dot_ = centre;
  placeLocked();
}

void X11LaserWindow::fadeDot(double opacity, double seconds) {
  {
    std::lock_guard lock(mutex_);
    // A repeated target leaves a running fade on its original timing.
    if (opacity == fadeTo_) return;
    // Has to come before the other fields change, since it is computed from them. A fade reversed
    // halfway thus continues from the opacity on screen.
    fadeFrom_ = currentOpacityLocked();
    fadeTo_ = opacity;
    fadeSeconds_ = seconds;
    fadeStart_ = Clock::now();
  }
  wake_.notify_all();
}

bool X11LaserWindow::isVisible() {
  std::lock_guard lock(mutex_);
  return mapped_;
}

void X11LaserWindow::orderFront() {
  {
    std::lock_guard lock(mutex_);
    if (!ensureWindowLocked()) return;
    mapped_ = true;
    // A snapshot in progress shows the window again when it is done.
    if (!hiddenForSnapshot_) {
      xcb_map_window(connection_->raw(), window_);
      placeLocked();
    }
  }
  // A fade requested before the window existed could not be played, so the animator is told to
  // look again.
  wake_.notify_all();
}

void X11LaserWindow::orderOut() {
  std::lock_guard lock(mutex_);
  // Recorded even during a snapshot, so that showAfterSnapshot leaves the window unmapped.
  mapped_ = false;
  if (!window_) return;
  xcb_unmap_window(connection_->raw(), window_);
  xcb_flush(connection_->raw());
}

// Returns true only when this call took the window off the screen. mapped_ keeps its value, as it
// records what the caller wants rather than what the server shows.
bool X11LaserWindow::hideForSnapshot() {
  std::lock_guard lock(mutex_);
  if (!window_ || !mapped_ || hiddenForSnapshot_) return false;
  hiddenForSnapshot_ = true;
  xcb_unmap_window(connection_->raw(), window_);
  // Waits until the server has processed the unmap; a flush would only send it.
  sync(connection_->raw());
  return true;
}

void X11LaserWindow::showAfterSnapshot() {
  std::lock_guard lock(mutex_);
  if (!hiddenForSnapshot_) return;
  hiddenForSnapshot_ = false;
  if (!mapped_ || !window_) return;
  xcb_map_window(connection_->raw(), window_);
  placeLocked();
}

bool X11LaserWindow::isComposited() {
  std::lock_guard lock(mutex_);
  return window_ && composited_;
}

}  // namespace corvane::platform::x11
