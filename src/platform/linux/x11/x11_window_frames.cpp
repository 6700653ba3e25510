/*
 * Finds an application's front window by asking the X server afresh on each call; between calls it
 * keeps just the connection and the atoms looked up at construction. The public queries take
 * mutex_ first and then call the helpers ending in Locked, which must not take it again because
 * std::mutex is not recursive. A window can vanish between two requests, so a missing reply
 * becomes XCB_NONE, nullopt or a frame without decorations instead of an error.
 */
#include "platform/linux/x11/x11_window_frames.hpp"

#include <cstring>
#include <vector>

namespace corvane::platform::x11 {
namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  // The 1 asks for existing atoms only: a name no client has interned gives XCB_ATOM_NONE, which
  // cardinals answers with an empty list without asking the server.
  XcbReply<xcb_intern_atom_reply_t> reply{
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Up to `count` 32-bit values of a property.
std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type, std::uint32_t count) {
  if (property == XCB_ATOM_NONE) return {};
  XcbReply<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, count), nullptr)};
  // An absent property has format 0 and is refused here; one of another type comes back with no
  // value bytes, so it ends as an empty list too.
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<std::uint32_t>(values, values + length);
}

}  // namespace

std::shared_ptr<X11WindowFrames> X11WindowFrames::open(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  return std::shared_ptr<X11WindowFrames>(new X11WindowFrames(std::move(connection)));
}

X11WindowFrames::X11WindowFrames(std::unique_ptr<XcbConnection> connection) : connection_(std::move(connection)) {
  xcb_connection_t* c = connection_->raw();
  activeAtom_ = internAtom(c, "_NET_ACTIVE_WINDOW");
  pidAtom_ = internAtom(c, "_NET_WM_PID");
  stackingAtom_ = internAtom(c, "_NET_CLIENT_LIST_STACKING");
  extentsAtom_ = internAtom(c, "_NET_FRAME_EXTENTS");
}

xcb_window_t X11WindowFrames::activeWindowLocked() {
  xcb_connection_t* c = connection_->raw();
  if (auto active = cardinals(c, connection_->root(), activeAtom_, XCB_ATOM_WINDOW, 1);
      !active.empty() && active[0] != XCB_NONE) {
    return active[0];
  }
  // No window manager: the focus window's top-level ancestor.
  XcbReply<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
  // Both constants say that no particular window holds the focus, so there is nothing to climb
  // from.
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return XCB_NONE;
  xcb_window_t window = focus->focus;
  // Focus often sits on a nested child, so climb until the parent is the root. Focus on the root
  // itself skips the loop and gives XCB_NONE, as does a chain longer than 32 steps.
  for (int depth = 0; depth < 32 && window != connection_->root(); ++depth) {
    XcbReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)};
    if (!tree) return XCB_NONE;
    if (tree->parent == connection_->root()) return window;
    window = tree->parent;
  }
  return XCB_NONE;
}

std::optional<std::int32_t> X11WindowFrames::processOfLocked(xcb_window_t window) {
  auto pid = cardinals(connection_->raw(), window, pidAtom_, XCB_ATOM_CARDINAL, 1);
  if (pid.empty() || pid[0] == 0) return std::nullopt;
  return static_cast<std::int32_t>(pid[0]);
}

std::optional<Rect> X11WindowFrames::frameOfLocked(xcb_window_t window) {
  xcb_connection_t* c = connection_->raw();
  XcbReply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)};
  if (!geometry) return std::nullopt;
  // Geometry positions are relative to the parent, which may be a window manager's frame, so the
  // window's own corner is translated to root coordinates.
  XcbReply<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, connection_->root(), 0, 0), nullptr)};
  if (!origin) return std::nullopt;
  Rect frame{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
  // left, right, top, bottom decorations.
  if (auto extents = cardinals(c, window, extentsAtom_, XCB_ATOM_CARDINAL, 4); extents.size() == 4) {
    // Extents 2, 2, 28, 2 turn an 800x600 window at (100, 130) into an 804x630 frame at (98, 102).
    frame.x -= extents[0];
    frame.y -= extents[2];
    frame.width += extents[0] + extents[1];
    frame.height += extents[2] + extents[3];
  }
  return frame;
}

std::optional<Rect> X11WindowFrames::focusedWindowFrame(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  const xcb_window_t active = activeWindowLocked();
  if (active == XCB_NONE || processOfLocked(active) != processID) return std::nullopt;
  return frameOfLocked(active);
}

std::optional<Rect> X11WindowFrames::mainWindowFrame(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  auto stacking = cardinals(connection_->raw(), connection_->root(), stackingAtom_, XCB_ATOM_WINDOW, 4096);
  // The list runs from bottom to top, so the reverse walk meets the process's top-most window
  // first.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (processOfLocked(*it) == processID) return frameOfLocked(*it);
  }
  return std::nullopt;
}

std::optional<std::int32_t> X11WindowFrames::activeWindowProcess() {
  std::lock_guard lock(mutex_);
  const xcb_window_t active = activeWindowLocked();
  if (active == XCB_NONE) return std::nullopt;
  return processOfLocked(active);
}

}  // namespace corvane::platform::x11
