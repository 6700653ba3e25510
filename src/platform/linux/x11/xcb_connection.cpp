/*
 * Opens one XCB connection, finds its screen and root pixel format, and records which extensions
 * the server offers. open does the whole set-up in order: connect, pick the screen, then
 * negotiateExtensions; a caller gets a finished object or null. The screen pointer points into
 * data that XCB keeps with the connection, so it is valid only as long as this object lives.
 */
#include "platform/linux/x11/xcb_connection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace corvane::platform::x11 {

XcbConnection::~XcbConnection() {
  if (connection_) xcb_disconnect(connection_);
}

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& displayName, std::string* error) {
  // A null name makes xcb_connect read DISPLAY itself.
  const char* name = displayName.empty() ? nullptr : displayName.c_str();
  if (!name && !std::getenv("DISPLAY")) {
    if (error) *error = "no X display is set (DISPLAY is empty)";
    return nullptr;
  }
  int screenNumber = 0;
  xcb_connection_t* raw = xcb_connect(name, &screenNumber);
  // xcb_connect reports failure through an error state on a non-null object, which must still be
  // given to xcb_disconnect.
  if (!raw || xcb_connection_has_error(raw)) {
    if (raw) xcb_disconnect(raw);
    if (error) {
      *error = "cannot connect to the X display \"" +
               std::string(name ? name : std::getenv("DISPLAY")) + "\"";
    }
    return nullptr;
  }
  // From here the object owns raw, so a later early return disconnects through the destructor.
  std::unique_ptr<XcbConnection> connection(new XcbConnection);
  connection->connection_ = raw;

  const xcb_setup_t* setup = xcb_get_setup(raw);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // For a display named :0.1 the screen number is 1, so the iterator moves on once.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    if (error) *error = "the X display has no screen";
    return nullptr;
  }
  connection->screen_ = it.data;

  // Depth and storage size differ: depth 24 is commonly kept in 32 bits. Without a matching format
  // the value stays 0, which the capture stream refuses.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == connection->screen_->root_depth) connection->rootBitsPerPixel_ = f.data->bits_per_pixel;
  }
  connection->negotiateExtensions();
  return connection;
}

void XcbConnection::negotiateExtensions() {
  // A request to an extension the server lacks makes XCB close the whole
  // connection, so only extensions that are present are asked for their
  // version. Presence queries are sent together first: one round trip.
  xcb_prefetch_extension_data(connection_, &xcb_shm_id);
  xcb_prefetch_extension_data(connection_, &xcb_damage_id);
  xcb_prefetch_extension_data(connection_, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection_, &xcb_randr_id);
  auto present = [&](xcb_extension_t* id) {
    const auto* ext = xcb_get_extension_data(connection_, id);
    return ext && ext->present ? ext : nullptr;
  };
  const auto* shmExt = present(&xcb_shm_id);
  const auto* damageExt = present(&xcb_damage_id);
  const auto* fixesExt = present(&xcb_xfixes_id);
  const auto* randrExt = present(&xcb_randr_id);

  // Version requests go out together and the replies are read afterwards, so they share one wait.
  // A cookie stays zeroed, and is not used, when its extension is absent.
  xcb_shm_query_version_cookie_t shmCookie{};
  xcb_damage_query_version_cookie_t damageCookie{};
  xcb_xfixes_query_version_cookie_t fixesCookie{};
  xcb_randr_query_version_cookie_t randrCookie{};
  if (shmExt) shmCookie = xcb_shm_query_version(connection_);
  // XFIXES must be initialised before DAMAGE requests that take regions.
  if (fixesExt) fixesCookie = xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
  if (damageExt) damageCookie = xcb_damage_query_version(connection_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
  if (randrExt) randrCookie = xcb_randr_query_version(connection_, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION);

  if (shmExt) {
    XcbReply<xcb_shm_query_version_reply_t> shm{xcb_shm_query_version_reply(connection_, shmCookie, nullptr)};
    hasShm_ = shm != nullptr;
  }
  if (fixesExt) {
    XcbReply<xcb_xfixes_query_version_reply_t> fixes{xcb_xfixes_query_version_reply(connection_, fixesCookie, nullptr)};
    // Region objects came with XFIXES 2, so an older server counts as having no XFIXES.
    hasXfixes_ = fixes && fixes->major_version >= 2;
    xfixesEventBase_ = fixesExt->first_event;
  }
  if (damageExt) {
    XcbReply<xcb_damage_query_version_reply_t> damage{xcb_damage_query_version_reply(connection_, damageCookie, nullptr)};
    // Damage counts as present only together with XFIXES, so the XFIXES reply has to be handled
    // first. The event base is set even where the flag stays false.
    hasDamage_ = damage && hasXfixes_;
    damageEventBase_ = damageExt->first_event;
  }
  if (randrExt) {
    XcbReply<xcb_randr_query_version_reply_t> randr{xcb_randr_query_version_reply(connection_, randrCookie, nullptr)};
    if (randr) {
      hasRandr_ = true;
      // Version 1.4 gives false; 1.5 and 2.0 give true.
      hasRandrMonitors_ = randr->major_version > 1 || (randr->major_version == 1 && randr->minor_version >= 5);
      randrEventBase_ = randrExt->first_event;
    }
  }
}

int XcbConnection::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool XcbConnection::hasError() const { return xcb_connection_has_error(connection_) != 0; }

std::string XcbConnection::atomName(xcb_atom_t atom) const {
  XcbReply<xcb_get_atom_name_reply_t> reply{
      xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr)};
  if (!reply) return {};
  // The name is not null-terminated, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace corvane::platform::x11
