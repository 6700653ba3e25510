/*
 * Opens an X display and gathers what its users need before handing it out: the selected screen,
 * the pixel size of the root window's depth, and the usable extensions with their event bases.
 * Opening stores the raw connection in the object first, because extension negotiation works
 * through that member and the destructor closes it on any later failure. Atom names are fetched on
 * demand.
 */
#include "platform/linux/xcb_connection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace corvane::platform::sys {

namespace {

template <class T>
struct FreeDeleter {
  // XCB allocates replies with malloc, so they need free() rather than delete.
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

XcbConnection::~XcbConnection() {
  if (connection_) xcb_disconnect(connection_);
}

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& displayName, std::string* error) {
  const char* name = displayName.empty() ? nullptr : displayName.c_str();
  // Besides giving a clearer message, this guarantees that getenv("DISPLAY") is non-null when the
  // connection error below builds a string from it.
  if (!name && !std::getenv("DISPLAY")) {
    if (error) *error = "no X display is set (DISPLAY is empty)";
    return nullptr;
  }
  int screenNumber = 0;
  xcb_connection_t* raw = xcb_connect(name, &screenNumber);
  if (!raw || xcb_connection_has_error(raw)) {
    // A connection in the error state still owns memory and has to be disconnected.
    if (raw) xcb_disconnect(raw);
    if (error) {
      *error = "cannot connect to the X display \"" +
               std::string(name ? name : std::getenv("DISPLAY")) + "\"";
    }
    return nullptr;
  }
  std::unique_ptr<XcbConnection> connection(new XcbConnection);
  // From here the object owns the connection, so the early return below closes it too.
  connection->connection_ = raw;

  const xcb_setup_t* setup = xcb_get_setup(raw);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    if (error) *error = "the X display has no screen";
    return nullptr;
  }
  // Points into the setup data held by the connection, so it is valid only until the disconnect.
  connection->screen_ = it.data;

  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    // Storage size can differ from depth: a root of depth 24 is commonly stored in 32 bits per
    // pixel. Without a matching format the member keeps its initial value.
    if (f.data->depth == connection->screen_->root_depth) connection->rootBitsPerPixel_ = f.data->bits_per_pixel;
  }
  connection->negotiateExtensions();
  return connection;
}

void XcbConnection::negotiateExtensions() {
  // Send every query first, then collect the replies: one round trip.
  auto shmCookie = xcb_shm_query_version(connection_);
  auto damageCookie = xcb_damage_query_version(connection_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
  auto fixesCookie = xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
  auto randrCookie = xcb_randr_query_version(connection_, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION);

  // A null error pointer makes XCB discard the error, so a failed query shows up only as a null
  // reply and the flag stays unset.
  if (Reply<xcb_shm_query_version_reply_t> shm{xcb_shm_query_version_reply(connection_, shmCookie, nullptr)}) {
    hasShm_ = true;
  }
  // XFIXES must be initialised before DAMAGE requests that take regions.
  Reply<xcb_xfixes_query_version_reply_t> fixes{xcb_xfixes_query_version_reply(connection_, fixesCookie, nullptr)};
  // Region objects arrived in XFIXES 2, so an older version is treated as unavailable.
  if (fixes && fixes->major_version >= 2) {
    hasXfixes_ = true;
    // The server assigns event numbers at run time; an extension's events are recognised by their
    // offset from this base.
    if (const auto* ext = xcb_get_extension_data(connection_, &xcb_xfixes_id)) xfixesEventBase_ = ext->first_event;
  }
  Reply<xcb_damage_query_version_reply_t> damage{xcb_damage_query_version_reply(connection_, damageCookie, nullptr)};
  // Depends on hasXfixes_, so this test has to follow the XFIXES block.
  if (damage && hasXfixes_) {
    hasDamage_ = true;
    if (const auto* ext = xcb_get_extension_data(connection_, &xcb_damage_id)) damageEventBase_ = ext->first_event;
  }
  Reply<xcb_randr_query_version_reply_t> randr{xcb_randr_query_version_reply(connection_, randrCookie, nullptr)};
  if (randr) {
    hasRandr_ = true;
    // Monitor requests came with RandR 1.5: 1.4 fails this test, while 1.5 and 2.0 pass.
    hasRandrMonitors_ = randr->major_version > 1 || (randr->major_version == 1 && randr->minor_version >= 5);
    if (const auto* ext = xcb_get_extension_data(connection_, &xcb_randr_id)) randrEventBase_ = ext->first_event;
  }
}

int XcbConnection::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool XcbConnection::hasError() const { return xcb_connection_has_error(connection_) != 0; }

// Blocks for a server round trip on every call; a failed lookup gives an empty string.
std::string XcbConnection::atomName(xcb_atom_t atom) const {
  Reply<xcb_get_atom_name_reply_t> reply{
      xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr)};
  if (!reply) return {};
  // The name in the reply is not null-terminated, so its length must be passed along.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace corvane::platform::sys
