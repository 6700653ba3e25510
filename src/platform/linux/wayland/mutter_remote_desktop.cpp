/*
 * Turns pointer, keyboard and clipboard requests into D-Bus calls on a single compositor session,
 * opened when a request first needs it. An input call takes mutex_, passes through ensureLocked,
 * which closes and rebuilds a missing or stale session, and then sends one or more messages to
 * sessionPath_. Signal and display callbacks touch only the atomic stale_ or their own copy of the
 * clipboard handlers, so the rebuild happens later, in whichever call next needs the session. An
 * empty sessionPath_ is the mark of no session, so every failed opening has to leave it empty.
 */
#include "platform/linux/wayland/mutter_remote_desktop.hpp"

#include <gio/gio.h>

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/linux/wayland/mutter_bus.hpp"

namespace corvane::platform::wayland {

namespace {

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
// Sessions have no fixed object path: these two interfaces are called at the paths that the
// CreateSession replies carry.
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
// The streams of the input session only give positions a frame of
// reference; nobody reads their frames, so they carry no pointer.
constexpr std::uint32_t kCursorHidden = 0;
constexpr std::uint32_t kShiftL = 0xffe1;

// The "&o" format borrows the string from the reply, so it is copied here and stays valid after
// the reply is released.
std::string pathOf(GVariant* reply) {
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  return path ? path : "";
}

// The "h" in the reply is an index into the descriptor list, not a descriptor. g_unix_fd_list_get
// duplicates the entry, so the list can be released and the caller owns the result and must close
// it. The list is released even when there is no reply; the result is then -1.
int takeFd(GVariant* reply, GUnixFDList* fds) {
  int fd = -1;
  if (reply && fds) {
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    fd = g_unix_fd_list_get(fds, handle, nullptr);
  }
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace

std::shared_ptr<MutterRemoteDesktop> MutterRemoteDesktop::create(std::shared_ptr<MutterBus> bus,
                                                                 std::shared_ptr<MutterDisplayConfig> displays) {
  if (!bus || !displays) return nullptr;
  std::shared_ptr<MutterRemoteDesktop> desktop(new MutterRemoteDesktop(bus, displays));
  // The listener holds a weak pointer, so the display configuration does not keep this object
  // alive. It is added after construction because the weak pointer needs a shared owner to exist
  // first.
  std::weak_ptr<MutterRemoteDesktop> weak = desktop;
  desktop->displayListener_ = displays->addListener([weak] {
    if (auto self = weak.lock()) self->stale_ = true;
  });
  return desktop;
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
  displays_->removeListener(displayListener_);
  std::lock_guard lock(mutex_);
  closeLocked();
}

// Expects no session to be open; ensureLocked closes the old one first. The order matters: the
// remote-desktop session gives the id that the screen-cast session is tied to, streams are
// recorded on that cast, and Start comes last. A failure after the first call goes through
// closeLocked, since a path left behind would make ensureLocked take the half-built session for a
// working one.
bool MutterRemoteDesktop::openLocked(std::string* error) {
  // A change of monitors from here on calls for another session.
  stale_ = false;
  std::string why;
  VariantPtr reply = bus_->call(kMutterRemoteDesktopName, kRemoteDesktopPath, kMutterRemoteDesktopName,
                                "CreateSession", nullptr, &why);
  if (!reply) {
    if (error) *error = "the remote-desktop session could not be created: " + why;
    return false;
  }
  sessionPath_ = pathOf(reply.get());
  VariantPtr idReply = bus_->call(kMutterRemoteDesktopName, sessionPath_.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", kSessionInterface, "SessionId"), &why);
  std::string sessionId;
  if (idReply) {
    GVariant* value = nullptr;
    // Unpacking "v" gives a new reference, released below. The type is checked first because
    // g_variant_get_string accepts only string types.
    g_variant_get(idReply.get(), "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) sessionId = g_variant_get_string(value, nullptr);
    if (value) g_variant_unref(value);
  }
  if (sessionId.empty()) {
    if (error) *error = "the remote-desktop session has no id: " + why;
    closeLocked();
    return false;
  }

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_new_string(sessionId.c_str()));
  // Building the "a{sv}" argument consumes the builder, so it needs no clearing afterwards.
  reply = bus_->call(kMutterScreenCastName, kScreenCastPath, kMutterScreenCastName, "CreateSession",
                     g_variant_new("(a{sv})", &properties), &why);
  if (!reply) {
    if (error) *error = "the screen-cast session of the input could not be created: " + why;
    closeLocked();
    return false;
  }
  castPath_ = pathOf(reply.get());
  // A monitor that cannot be recorded is left out and the opening goes on. With no streams at all,
  // absolute motions are dropped while keys, buttons and relative motions still work.
  for (const auto& monitor : displays_->monitors()) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorHidden));
    reply = bus_->call(kMutterScreenCastName, castPath_.c_str(), kCastSessionInterface, "RecordMonitor",
                       g_variant_new("(sa{sv})", monitor.connector.c_str(), &options), &why);
    if (reply) streams_.push_back({monitor, pathOf(reply.get())});
  }

  // The subscriptions are made before Start, so signals sent as the session starts are not missed.
  std::weak_ptr<MutterRemoteDesktop> weak = weak_from_this();
  subscriptions_.push_back(bus_->subscribe(kMutterRemoteDesktopName, kSessionInterface, "Closed",
                                           sessionPath_.c_str(), [weak](const char*, const char*, GVariant*) {
                                             if (auto self = weak.lock()) self->stale_ = true;
                                           }));
  // The callbacks keep their own reference to the handlers and never read clipboard_, which mutex_
  // guards. It is null until enableClipboard has been called, hence the checks inside.
  auto clipboard = clipboard_;
  subscriptions_.push_back(bus_->subscribe(
      kMutterRemoteDesktopName, kSessionInterface, "SelectionOwnerChanged", sessionPath_.c_str(),
      [clipboard](const char*, const char*, GVariant* parameters) {
        if (!clipboard || !clipboard->onOwnerChanged) return;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(@a{sv})", &options);
        gboolean isOwner = FALSE;
        std::vector<std::string> mimeTypes;
        if (options) {
          g_variant_lookup(options, "session-is-owner", "b", &isOwner);
          GVariantIter* iter = nullptr;
          // The list is accepted both wrapped in a tuple and as a plain array. A lookup of the
          // wrong type returns false and leaves iter alone, so the second form can be tried. With
          // neither, the list stays empty.
          if (g_variant_lookup(options, "mime-types", "(as)", &iter) ||
              g_variant_lookup(options, "mime-types", "as", &iter)) {
            const gchar* type = nullptr;
            while (g_variant_iter_next(iter, "&s", &type)) mimeTypes.emplace_back(type);
            g_variant_iter_free(iter);
          }
          g_variant_unref(options);
        }
        clipboard->onOwnerChanged(isOwner, mimeTypes);
      }));
  subscriptions_.push_back(bus_->subscribe(kMutterRemoteDesktopName, kSessionInterface, "SelectionTransfer",
                                           sessionPath_.c_str(), [clipboard](const char*, const char*, GVariant* p) {
                                             if (!clipboard || !clipboard->onTransfer) return;
                                             const gchar* mime = nullptr;
                                             guint32 serial = 0;
                                             g_variant_get(p, "(&su)", &mime, &serial);
                                             clipboard->onTransfer(mime ? mime : "", serial);
                                           }));

  reply = bus_->call(kMutterRemoteDesktopName, sessionPath_.c_str(), kSessionInterface, "Start", nullptr, &why);
  if (!reply) {
    if (error) *error = "the remote-desktop session could not start: " + why;
    closeLocked();
    return false;
  }
  // A compositor without a keyboard or pointer of its own (a headless
  // session) adds the session's virtual ones on their first use, and clients
  // take them up a moment later: what comes before is lost. A tap of Shift
  // and a motion by nothing make them exist before the first real event.
  sendLocked("NotifyKeyboardKeysym", g_variant_new("(ub)", kShiftL, TRUE));
  // The release has to follow the press, or Shift would stay held for the input that comes next.
  sendLocked("NotifyKeyboardKeysym", g_variant_new("(ub)", kShiftL, FALSE));
  sendLocked("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
  if (clipboardWanted_) {
    bus_->call(kMutterRemoteDesktopName, sessionPath_.c_str(), kSessionInterface, "EnableClipboard",
               g_variant_new("(a{sv})", nullptr), &why);
  }
  return true;
}

// Works on a half-built session and on none at all. The clipboard handlers, clipboardWanted_ and
// lastPointer_ are kept, because they outlive a single session.
void MutterRemoteDesktop::closeLocked() {
  for (unsigned id : subscriptions_) bus_->unsubscribe(id);
  subscriptions_.clear();
  if (!sessionPath_.empty()) {
    // Stopping the remote-desktop session stops its screen-cast session too.
    bus_->send(kMutterRemoteDesktopName, sessionPath_.c_str(), kSessionInterface, "Stop", nullptr);
  }
  sessionPath_.clear();
  castPath_.clear();
  streams_.clear();
}

// After a failure the path is empty, so the next call tries again. Opening waits for the
// compositor's replies, so the call that triggers it can take longer than the ones after it. The
// reason is kept in lastError_ for callers that report one.
bool MutterRemoteDesktop::ensureLocked() {
  if (!sessionPath_.empty() && !stale_) return true;
  closeLocked();
  std::string error;
  if (!openLocked(&error)) {
    lastError_ = error;
    return false;
  }
  lastError_.clear();
  return true;
}

bool MutterRemoteDesktop::ensureSession(std::string* error) {
  std::lock_guard lock(mutex_);
  const bool open = ensureLocked();
  if (!open && error) *error = lastError_;
  return open;
}

// Only looks: a stale session counts as closed here, though it is not stopped until the next call
// that needs one.
bool MutterRemoteDesktop::sessionOpen() {
  std::lock_guard lock(mutex_);
  return !sessionPath_.empty() && !stale_;
}

// Needs a non-empty sessionPath_, which callers establish first. Holding mutex_ while sending
// keeps messages from different threads in the order they took the lock.
void MutterRemoteDesktop::sendLocked(const char* method, GVariant* parameters) {
  bus_->send(kMutterRemoteDesktopName, sessionPath_.c_str(), kSessionInterface, method, parameters);
}

void MutterRemoteDesktop::motionAbsolute(Point global) {
  // A NaN or infinite coordinate gives no distance below infinity, so no monitor would be chosen
  // and best would stay null.
  if (!std::isfinite(global.x) || !std::isfinite(global.y)) return;
  std::lock_guard lock(mutex_);
  if (!ensureLocked() || streams_.empty()) return;
  // The monitor holding the point, else the one nearest to it.
  const Stream* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& stream : streams_) {
    const Rect& r = stream.monitor.bounds;
    // Zero within the monitor, else the distance to its nearest edge. The last position is maxX()
    // - 1: for a monitor from 0 to 1920, x = 2000 gives 2000 - 1919 = 81 and x = -5 gives 5. On
    // equal distances the earlier stream wins.
    const double dx = std::max({r.minX() - global.x, 0.0, global.x - (r.maxX() - 1)});
    const double dy = std::max({r.minY() - global.y, 0.0, global.y - (r.maxY() - 1)});
    const double distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &stream;
    }
  }
  const Rect& r = best->monitor.bounds;
  // An empty rectangle would turn the clamp bounds around and put a zero under the divisions
  // below.
  if (r.isEmpty()) return;
  const double x = std::clamp(global.x, r.minX(), r.maxX() - 1);
  const double y = std::clamp(global.y, r.minY(), r.maxY() - 1);
  // Stream coordinates are the monitor's pixels.
  const double sx = (x - r.minX()) * best->monitor.pixelWidth / r.width;
  // For a monitor 1080 points high with 2160 pixels, a point 540 below its top becomes 540 * 2160
  // / 1080 = 1080.
  const double sy = (y - r.minY()) * best->monitor.pixelHeight / r.height;
  sendLocked("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", best->path.c_str(), sx, sy));
  // The clamped point is stored, not the requested one, so that later relative motions add to the
  // position that was sent.
  lastPointer_ = Point{x, y};
}

void MutterRemoteDesktop::motionRelative(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) return;
  sendLocked("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  // Before the first absolute motion there is no position to add to. Afterwards (100, 50) moved by
  // (5, -2) becomes (105, 48).
  if (lastPointer_) lastPointer_ = Point{lastPointer_->x + dx, lastPointer_->y + dy};
}

void MutterRemoteDesktop::button(std::int32_t evdevButton, bool pressed) {
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) return;
  sendLocked("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed));
}

void MutterRemoteDesktop::axis(double dx, double dy, std::uint32_t flags) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) return;
  // The flags go out unchanged and can be combined: the end of a finger scroll is kFinish |
  // kSourceFinger, 1 | 4 = 5.
  sendLocked("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, flags));
}

void MutterRemoteDesktop::keysym(std::uint32_t keysym, bool pressed) {
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) return;
  sendLocked("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

void MutterRemoteDesktop::nudgePointer() {
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) return;
  // Both steps go out under one lock, so no other motion from this object falls between them. They
  // cancel out, so lastPointer_ is left alone.
  sendLocked("NotifyPointerMotionRelative", g_variant_new("(dd)", 1.0, 0.0));
  sendLocked("NotifyPointerMotionRelative", g_variant_new("(dd)", -1.0, 0.0));
}

std::optional<Point> MutterRemoteDesktop::lastPointer() {
  std::lock_guard lock(mutex_);
  return lastPointer_;
}

bool MutterRemoteDesktop::enableClipboard(ClipboardHandlers handlers, std::string* error) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::make_shared<ClipboardHandlers>(std::move(handlers));
  // Set before the session opens, because openLocked reads it. It stays set if the opening fails,
  // so a later call that opens a session enables the clipboard then.
  clipboardWanted_ = true;
  // The handlers are bound to the session's subscriptions: open it anew.
  closeLocked();
  if (!ensureLocked()) {
    if (error) *error = lastError_;
    return false;
  }
  return true;
}

bool MutterRemoteDesktop::setSelection(const std::vector<std::string>& mimeTypes, std::string* error) {
  std::lock_guard lock(mutex_);
  if (!ensureLocked()) {
    if (error) *error = lastError_;
    return false;
  }
  GVariantBuilder types;
  // The explicit array type lets an empty list of types end as a valid empty array.
  g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
  VariantPtr reply = bus_->call(kMutterRemoteDesktopName, sessionPath_.c_str(), kSessionInterface, "SetSelection",
                                g_variant_new("(a{sv})", &options), error);
  return reply != nullptr;
}

int MutterRemoteDesktop::selectionRead(const std::string& mimeType, std::string* error) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (!ensureLocked()) {
      if (error) *error = lastError_;
      return -1;
    }
    // Only the path is taken under the lock. The call below waits for a reply, and input from
    // other threads should not wait with it.
    path = sessionPath_;
  }
  GUnixFDList* fds = nullptr;
  VariantPtr reply = bus_->call(kMutterRemoteDesktopName, path.c_str(), kSessionInterface, "SelectionRead",
                                g_variant_new("(s)", mimeType.c_str()), error, &fds);
  return takeFd(reply.get(), fds);
}

int MutterRemoteDesktop::selectionWrite(std::uint32_t serial, std::string* error) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // Unlike selectionRead, this opens no session: a serial belongs to the session that announced
    // the transfer and means nothing to a new one. Without a session the result is -1 and error is
    // left untouched.
    path = sessionPath_;
  }
  if (path.empty()) return -1;
  GUnixFDList* fds = nullptr;
  VariantPtr reply = bus_->call(kMutterRemoteDesktopName, path.c_str(), kSessionInterface, "SelectionWrite",
                                g_variant_new("(u)", serial), error, &fds);
  return takeFd(reply.get(), fds);
}

void MutterRemoteDesktop::selectionWriteDone(std::uint32_t serial, bool success) {
  std::lock_guard lock(mutex_);
  // The serial would mean nothing to a new session here either, so without one there is nothing to
  // report.
  if (sessionPath_.empty()) return;
  sendLocked("SelectionWriteDone", g_variant_new("(ub)", serial, success));
}

}  // namespace corvane::platform::wayland
