/*
 * Asks the X server which windows the window manager lists and what their properties are, and
 * sends the manager requests to activate or close them. It uses two connections: one for queries
 * and requests, shared by the public methods under a mutex, and one that only hears changes of the
 * root window. A change of the client list or the active window leads to one onChange call per
 * round of events. That call carries no data, so the receiver asks again through the query
 * methods.
 */
#include "platform/linux/x11/ewmh_window_tracker.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/linux/x11/xcb_connection.hpp"
#include "platform/linux/x11/xcb_event_thread.hpp"

namespace corvane::platform::x11 {

namespace {

// Goes into the source field of EWMH requests, where 2 stands for a pager or similar tool acting
// for the user and 1 for an ordinary application.
constexpr std::uint32_t kSourcePager = 2;
// The action field of a _NET_WM_STATE request: 0 removes a state, 1 adds it, 2 toggles it.
constexpr std::uint32_t kStateRemove = 0;
// Client lists longer than this are read in part; no desktop has so many.
constexpr std::uint32_t kMaxListWords = 16384;

// Waits for the reply, so each call costs a round trip. The 0 asks the server to create the atom
// if it does not exist yet; NONE comes back only when the request fails.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string propertyText(const xcb_get_property_reply_t* reply) {
  // A property that is not set has format 0 and so gives an empty string.
  if (!reply || reply->format != 8) return {};
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  // Built from the length, not up to the first NUL: WM_CLASS has NULs inside, and clientWindows()
  // splits on them.
  return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

std::vector<std::uint32_t> propertyWords(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 32) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // The length is in bytes and a word has four, so 12 bytes give 3 words. The copy outlives the
  // reply, which owns the data.
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply) / 4);
}

}  // namespace

// Atoms are numbers valid for the whole X server, so those fetched on one connection can be
// compared with events from the other.
struct EwmhWindowTracker::Atoms {
  xcb_atom_t clientList = XCB_ATOM_NONE;
  xcb_atom_t clientListStacking = XCB_ATOM_NONE;
  xcb_atom_t activeWindow = XCB_ATOM_NONE;
  xcb_atom_t wmPid = XCB_ATOM_NONE;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t windowTypeNormal = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t wmStateHidden = XCB_ATOM_NONE;
  xcb_atom_t frameExtents = XCB_ATOM_NONE;
  xcb_atom_t gtkApplicationId = XCB_ATOM_NONE;
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t closeWindow = XCB_ATOM_NONE;
};

std::unique_ptr<EwmhWindowTracker> EwmhWindowTracker::open(const std::string& displayName,
                                                          std::function<void()> onChange) {
  // Separate connections keep the watcher's waiting for events apart from the replies other
  // callers wait for.
  auto requests = XcbConnection::open(displayName);
  auto watch = XcbConnection::open(displayName);
  if (!requests || !watch) return nullptr;

  std::unique_ptr<EwmhWindowTracker> tracker(new EwmhWindowTracker);
  auto atoms = std::make_unique<Atoms>();
  xcb_connection_t* c = requests->raw();
  atoms->clientList = intern(c, "_NET_CLIENT_LIST");
  atoms->clientListStacking = intern(c, "_NET_CLIENT_LIST_STACKING");
  atoms->activeWindow = intern(c, "_NET_ACTIVE_WINDOW");
  atoms->wmPid = intern(c, "_NET_WM_PID");
  atoms->windowType = intern(c, "_NET_WM_WINDOW_TYPE");
  atoms->windowTypeNormal = intern(c, "_NET_WM_WINDOW_TYPE_NORMAL");
  atoms->wmState = intern(c, "_NET_WM_STATE");
  atoms->wmStateHidden = intern(c, "_NET_WM_STATE_HIDDEN");
  atoms->frameExtents = intern(c, "_NET_FRAME_EXTENTS");
  atoms->gtkApplicationId = intern(c, "_GTK_APPLICATION_ID");
  atoms->utf8String = intern(c, "UTF8_STRING");
  atoms->closeWindow = intern(c, "_NET_CLOSE_WINDOW");

  // The watcher hears property changes of the root window only.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(watch->raw(), watch->root(), XCB_CW_EVENT_MASK, &mask);
  // XCB only buffers the request above; without the flush the server might never learn that these
  // events are wanted.
  xcb_flush(watch->raw());

  const xcb_atom_t clientList = atoms->clientList;
  const xcb_atom_t activeWindow = atoms->activeWindow;
  // Shared by both handlers, which outlive this function. onEvent raises it and onRoundEnd lowers
  // it, so three changes in one round give a single onChange.
  auto pending = std::make_shared<bool>(false);
  XcbEventThread::Handlers handlers;
  handlers.onEvent = [pending, clientList, activeWindow](const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client through SendEvent; it is masked off so that
    // those count as well.
    if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return;
    const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    // A change of the stacking order alone does not raise the flag.
    if (notify.atom == clientList || notify.atom == activeWindow) *pending = true;
  };
  handlers.onRoundEnd = [pending, onChange = std::move(onChange)] {
    if (!*pending) return;
    *pending = false;
    if (onChange) onChange();
  };
  auto watcher = XcbEventThread::start(watch->raw(), std::move(handlers));
  if (!watcher) return nullptr;

  // Filled in only when every step has succeeded; on the early returns the local owners release
  // what was opened.
  tracker->requests_ = std::move(requests);
  tracker->atoms_ = std::move(atoms);
  tracker->watch_ = std::move(watch);
  tracker->watcher_ = std::move(watcher);
  return tracker;
}

EwmhWindowTracker::~EwmhWindowTracker() {
  // The thread goes before the connection it polls.
  watcher_.reset();
  watch_.reset();
}

// The caller must hold mutex_, as the three query methods do. A missing property or a failed
// request gives an empty list.
std::vector<std::uint32_t> EwmhWindowTracker::windowList(std::uint32_t property) {
  xcb_connection_t* c = requests_->raw();
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, requests_->root(), property, XCB_ATOM_WINDOW, 0, kMaxListWords), nullptr));
  return propertyWords(reply.get());
}

std::vector<ClientWindow> EwmhWindowTracker::clientWindows() {
  std::lock_guard lock(mutex_);
  xcb_connection_t* c = requests_->raw();
  const xcb_window_t root = requests_->root();
  const auto ids = windowList(atoms_->clientList);

  // Every request for every window first, then the replies: one round trip.
  struct Cookies {
    xcb_get_property_cookie_t pid, wmClass, applicationID, type, state, extents;
    // The position in this reply is relative to the parent, often the manager's frame, so only its
    // size is used.
    xcb_get_geometry_cookie_t geometry;
    // Where the window's own top left corner lies on the root window.
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_window_attributes_cookie_t attributes;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(ids.size());
  for (const xcb_window_t id : ids) {
    // The last two numbers of a property request are offset and length in units of four bytes, so
    // 256 reads up to 1024 bytes of text.
    cookies.push_back({
        xcb_get_property(c, 0, id, atoms_->wmPid, XCB_ATOM_CARDINAL, 0, 1),
        xcb_get_property(c, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        xcb_get_property(c, 0, id, atoms_->gtkApplicationId, atoms_->utf8String, 0, 256),
        xcb_get_property(c, 0, id, atoms_->windowType, XCB_ATOM_ATOM, 0, 32),
        xcb_get_property(c, 0, id, atoms_->wmState, XCB_ATOM_ATOM, 0, 32),
        xcb_get_property(c, 0, id, atoms_->frameExtents, XCB_ATOM_CARDINAL, 0, 4),
        xcb_get_geometry(c, id),
        xcb_translate_coordinates(c, id, root, 0, 0),
        xcb_get_window_attributes(c, id),
    });
  }

  std::vector<ClientWindow> windows;
  windows.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Cookies& k = cookies[i];
    // All nine replies are fetched before a window can be skipped, so none stays queued in the
    // connection. With a null error pointer, a failed request simply gives a null reply.
    XcbReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, k.pid, nullptr));
    XcbReply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c, k.wmClass, nullptr));
    XcbReply<xcb_get_property_reply_t> applicationID(xcb_get_property_reply(c, k.applicationID, nullptr));
    XcbReply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, k.type, nullptr));
    XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(c, k.state, nullptr));
    XcbReply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, k.extents, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, k.geometry, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, k.origin, nullptr));
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, k.attributes, nullptr));
    // A window destroyed since the list was read answers with errors only.
    if (!geometry || !origin || !attributes) continue;

    ClientWindow window;
    window.id = ids[i];
    if (const auto words = propertyWords(pid.get()); !words.empty()) {
      window.processID = static_cast<std::int32_t>(words[0]);
    }
    // WM_CLASS is two NUL-terminated strings: instance, then class.
    const std::string classes = propertyText(wmClass.get());
    // "xterm\0XTerm\0" gives the instance "xterm" and the class "XTerm". Without any NUL the whole
    // text is the instance and the class stays unset.
    const auto split = classes.find('\0');
    window.instanceName = classes.substr(0, split);
    if (split != std::string::npos) {
      const std::string rest = classes.substr(split + 1);
      window.className = rest.substr(0, rest.find('\0'));
    }
    window.applicationID = propertyText(applicationID.get());
    const auto types = propertyWords(type.get());
    // A window that states no type counts as normal. Otherwise only the first entry is looked at,
    // since the list is in order of preference.
    window.normalType = types.empty() || types[0] == atoms_->windowTypeNormal;
    const auto states = propertyWords(state.get());
    window.minimised = std::find(states.begin(), states.end(), atoms_->wmStateHidden) != states.end();
    // Viewable means that the window and all its ancestors are mapped. A window that is unmapped
    // but not hidden is thus neither minimised nor on screen.
    window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !window.minimised;

    // left, right, top, bottom
    auto frame = propertyWords(extents.get());
    // Without frame extents all four become 0, and the frame is just the client area.
    frame.resize(4, 0);
    // A client area at (105, 130) of 800 by 600 with extents 5, 5, 30, 5 gives a frame at (100,
    // 100) of 810 by 635. The casts come first so that a window near the edge gets a negative
    // position: 2 - 5 is -3, where unsigned arithmetic would wrap.
    window.frame = Rect{static_cast<double>(origin->dst_x) - frame[0], static_cast<double>(origin->dst_y) - frame[2],
                        static_cast<double>(geometry->width) + frame[0] + frame[1],
                        static_cast<double>(geometry->height) + frame[2] + frame[3]};
    windows.push_back(std::move(window));
  }
  return windows;
}

std::vector<std::uint32_t> EwmhWindowTracker::stackingTopFirst() {
  std::lock_guard lock(mutex_);
  // The manager lists bottom to top.
  auto ids = windowList(atoms_->clientListStacking);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::optional<std::uint32_t> EwmhWindowTracker::activeWindow() {
  std::lock_guard lock(mutex_);
  const auto ids = windowList(atoms_->activeWindow);
  // The manager may leave the property out or set it to NONE when no window is active; both give
  // nullopt.
  if (ids.empty() || ids[0] == XCB_WINDOW_NONE) return std::nullopt;
  return ids[0];
}

// Sends a request about one window to the root window, where the manager listens. The caller holds
// mutex_ and flushes afterwards.
void EwmhWindowTracker::sendToRoot(std::uint32_t window, std::uint32_t type, const std::uint32_t (&data)[5]) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  // The parameter is a reference to an array, so sizeof gives all 20 bytes and not the size of a
  // pointer.
  std::memcpy(event.data.data32, data, sizeof data);
  // The event goes to clients that selected one of these masks on the root window; the manager is
  // the one that holds the redirect mask.
  xcb_send_event(requests_->raw(), 0, requests_->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
}

// Restores every window in the list, but asks for focus only for the first, so the caller puts the
// one to be used in front.
void EwmhWindowTracker::activate(const std::vector<std::uint32_t>& windows) {
  if (windows.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::uint32_t window : windows) {
    // Action, first property, second property (0 for none), source.
    const std::uint32_t unhide[5] = {kStateRemove, atoms_->wmStateHidden, 0, kSourcePager, 0};
    sendToRoot(window, atoms_->wmState, unhide);
    // A minimised window is unmapped; mapping it again is how a client (and
    // a pager) asks the manager to restore it.
    xcb_map_window(requests_->raw(), window);
  }
  const std::uint32_t activate[5] = {kSourcePager, XCB_CURRENT_TIME, 0, 0, 0};
  // Comes after the restoring requests; the server handles requests of one connection in order, so
  // the manager sees the window restored before it is activated.
  sendToRoot(windows.front(), atoms_->activeWindow, activate);
  xcb_flush(requests_->raw());
}

// Only asks the manager to close the window; the window may still be there when this returns.
void EwmhWindowTracker::close(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  // Here the time comes first and the source second, the reverse of the activation message.
  const std::uint32_t data[5] = {XCB_CURRENT_TIME, kSourcePager, 0, 0, 0};
  sendToRoot(window, atoms_->closeWindow, data);
  xcb_flush(requests_->raw());
}

}  // namespace corvane::platform::x11
