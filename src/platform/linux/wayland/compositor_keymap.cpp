/*
 * Works out which keysyms the compositor can type by running a small Wayland client and compiling
 * the keymap it receives. refresh() drives it all: it connects if needed, dispatches events, and
 * finally picks the current group. The chain runs from the registry to the seat to its keyboard to
 * onKeymap(), each callback asking for the next object. The callbacks run inside the dispatch
 * calls of roundtrip() and readPending(), so they share the members with the caller's thread
 * without a lock. types() answers from what the last refresh left behind.
 */
#include "platform/linux/wayland/compositor_keymap.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane::platform::wayland {

namespace {

// Keymaps are some tens of kilobytes; anything far larger is not one.
constexpr std::uint32_t kMaxKeymapBytes = 4u << 20;
// How long the first connection waits for each answer of the compositor.
constexpr int kAnswerTimeoutMs = 1000;

constexpr const char* kInputSourcesSchema = "org.gnome.desktop.input-sources";

// Fills the listener slots of events that do not matter here; libwayland aborts when an event
// arrives for an empty slot.
template <typename... Args>
void ignore(void*, Args...) {}

// GNOME's input sources, when its settings schema is installed.
GSettings* openInputSources() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  // g_settings_new() ends the process when a schema is not installed, and reading a key the schema
  // lacks does the same, so both are looked up first.
  GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(schemas, kInputSourcesSchema, TRUE) : nullptr;
  if (!schema) return nullptr;
  const bool complete = g_settings_schema_has_key(schema, "sources") && g_settings_schema_has_key(schema, "mru-sources");
  g_settings_schema_unref(schema);
  return complete ? g_settings_new(kInputSourcesSchema) : nullptr;
}

// The id of the current input source when it is an XKB layout: GNOME Shell
// keeps the current source first among the recently used ones.
std::string currentXkbSource(GSettings* settings) {
  std::string id;
  // The second key is read only when the first is empty or of another type. An input method at the
  // head of "mru-sources" ends the search with an empty id, even if an XKB layout follows it.
  for (const char* key : {"mru-sources", "sources"}) {
    GVariant* sources = g_settings_get_value(settings, key);
    const bool found = g_variant_is_of_type(sources, G_VARIANT_TYPE("a(ss)")) && g_variant_n_children(sources) > 0;
    if (found) {
      const gchar* type = nullptr;
      const gchar* source = nullptr;
      // "&s" lends strings that belong to the variant, so the id is copied before the unref below.
      g_variant_get_child(sources, 0, "(&s&s)", &type, &source);
      if (std::strcmp(type, "xkb") == 0) id = source;
    }
    g_variant_unref(sources);
    if (found) break;
  }
  return id;
}

}  // namespace

// Compiles the source on its own and looks for its layout name among the keymap's groups, since an
// id such as "de+nodeadkeys" does not appear there. That id splits into layout "de" and variant
// "nodeadkeys"; plain "de" has an empty variant. If two groups share the name, the first wins.
std::optional<xkb_layout_index_t> groupOfInputSource(xkb_context* context, xkb_keymap* keymap,
                                                     const std::string& sourceId) {
  if (!context || !keymap || sourceId.empty()) return std::nullopt;
  const auto plus = sourceId.find('+');
  const std::string layout = sourceId.substr(0, plus);
  const std::string variant = plus == std::string::npos ? "" : sourceId.substr(plus + 1);
  const xkb_rule_names names{nullptr, nullptr, layout.c_str(), variant.c_str(), nullptr};
  xkb_keymap* alone = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!alone) return std::nullopt;
  const char* name = xkb_keymap_layout_get_name(alone, 0);
  std::optional<xkb_layout_index_t> group;
  for (xkb_layout_index_t g = 0; name && g < xkb_keymap_num_layouts(keymap) && !group; ++g) {
    const char* candidate = xkb_keymap_layout_get_name(keymap, g);
    if (candidate && std::strcmp(candidate, name) == 0) group = g;
  }
  // `name` points into this keymap, so it is released only after the comparison.
  xkb_keymap_unref(alone);
  return group;
}

CompositorKeymap::CompositorKeymap() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

CompositorKeymap::~CompositorKeymap() {
  disconnect();
  if (inputSources_) g_object_unref(inputSources_);
  if (context_) xkb_context_unref(context_);
}

std::optional<xkb_layout_index_t> CompositorKeymap::findCurrentGroup() {
  // With one group there is nothing to choose, and types() uses that group directly.
  if (groups_.size() < 2 || !inputSources_ || !keymap_) return std::nullopt;
  const std::string id = currentXkbSource(inputSources_);
  if (id.empty()) return std::nullopt;
  auto it = sourceGroups_.find(id);
  // Compiling a keymap is costly, so each id is resolved once per keymap. A failed match is stored
  // too, as nullopt, and is not tried again until onKeymap() or disconnect() clears the map.
  if (it == sourceGroups_.end()) it = sourceGroups_.emplace(id, groupOfInputSource(context_, keymap_, id)).first;
  // types() indexes groups_ with this value unchecked, so it must be in range.
  if (it->second && *it->second >= groups_.size()) return std::nullopt;
  return it->second;
}

bool CompositorKeymap::types(std::uint32_t keysym) const {
  if (groups_.empty()) return true;
  if (groups_.size() == 1) return groups_[0].types(keysym);
  if (currentGroup_) return groups_[*currentGroup_].types(keysym);
  return std::any_of(groups_.begin(), groups_.end(), [&](const KeysymIndex& g) { return g.types(keysym); });
}

void CompositorKeymap::refresh() {
  // An error on a wl_display is fatal and stays set, so the connection is dropped and a new one
  // opened in the same refresh.
  if (display_ && wl_display_get_error(display_) != 0) disconnect();
  if (!display_) connect();
  if (!display_) return;
  if (!inputSourcesLooked_) {
    // Set before the attempt, so that a system without the schema is searched only once;
    // disconnect() leaves both members alone.
    inputSourcesLooked_ = true;
    inputSources_ = openInputSources();
  }
  if (known()) {
    readPending();
  } else {
    // The registry, then the seat's capabilities, then the keyboard's keymap
    // each take one exchange.
    for (int i = 0; i < 3 && !known() && display_; ++i) {
      // A failure clears display_, which ends the loop, and the next refresh() starts over. If the
      // exchanges succeed but bring no keymap, the connection stays and the next refresh() waits
      // for answers again.
      if (!roundtrip(kAnswerTimeoutMs)) disconnect();
    }
  }
  // Must follow the dispatching above: onKeymap() may have replaced groups_, and an index from the
  // former keymap could be out of range.
  currentGroup_ = findCurrentGroup();
}

void CompositorKeymap::connect() {
  display_ = wl_display_connect(nullptr);
  if (!display_) return;
  registry_ = wl_display_get_registry(display_);
  // libwayland keeps the pointer to a listener rather than a copy, so the tables here are static.
  static const wl_registry_listener registryListener = {&CompositorKeymap::onGlobal, &ignore<wl_registry*, std::uint32_t>};
  wl_registry_add_listener(registry_, &registryListener, this);
}

void CompositorKeymap::disconnect() {
  if (keyboard_) {
    // The release request exists only from a certain seat version on; below it, only the client's
    // proxy can be destroyed.
    if (seatVersion_ >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard_);
    } else {
      wl_keyboard_destroy(keyboard_);
    }
  }
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  keyboard_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
  // Empty groups make known() false, so the next refresh() takes the connecting path.
  groups_.clear();
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = nullptr;
  sourceGroups_.clear();
  currentGroup_.reset();
}

void CompositorKeymap::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                                std::uint32_t version) {
  auto* self = static_cast<CompositorKeymap*>(data);
  // The first seat announced is used; later ones are passed over.
  if (self->seat_ || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  // Binding above the advertised version is a protocol error: a seat offered at 9 is bound at 5,
  // one offered at 2 at 2.
  self->seatVersion_ = std::min<std::uint32_t>(version, 5);
  self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, self->seatVersion_));
  static const wl_seat_listener seatListener = {&CompositorKeymap::onSeatCapabilities, &ignore<wl_seat*, const char*>};
  wl_seat_add_listener(self->seat_, &seatListener, self);
}

void CompositorKeymap::onSeatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* self = static_cast<CompositorKeymap*>(data);
  // Capabilities can be announced repeatedly; the check on keyboard_ prevents a second keyboard
  // object.
  if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD) || self->keyboard_) return;
  self->keyboard_ = wl_seat_get_keyboard(seat);
  static const wl_keyboard_listener keyboardListener = {
      &CompositorKeymap::onKeymap,
      &ignore<wl_keyboard*, std::uint32_t, wl_surface*, wl_array*>,
      &ignore<wl_keyboard*, std::uint32_t, wl_surface*>,
      &ignore<wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>,
      &ignore<wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>,
      &ignore<wl_keyboard*, std::int32_t, std::int32_t>,
  };
  wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
}

void CompositorKeymap::onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* self = static_cast<CompositorKeymap*>(data);
  // The descriptor belongs to this handler, so it is closed on every path. A zero size could not
  // be mapped.
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > kMaxKeymapBytes || !self->context_) {
    ::close(fd);
    return;
  }
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // A failure here or in the compile below leaves the previous keymap in use.
  if (text == MAP_FAILED) return;
  // The text ends in a NUL byte, which the buffer must not count.
  const char* chars = static_cast<const char*>(text);
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(self->context_, chars, ::strnlen(chars, size),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(text, size);
  if (!keymap) return;
  self->groups_.clear();
  for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts(keymap); ++g) self->groups_.emplace_back(keymap, g);
  if (self->keymap_) xkb_keymap_unref(self->keymap_);
  self->keymap_ = keymap;
  // The cached indexes refer to the replaced keymap.
  self->sourceGroups_.clear();
}

// Sends a sync request and dispatches until its answer arrives, which proves that all earlier
// requests were handled. Unlike wl_display_roundtrip(), it gives up at a deadline.
bool CompositorKeymap::roundtrip(int timeoutMs) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  static const wl_callback_listener doneListener = {[](void* flag, wl_callback* cb, std::uint32_t) {
    *static_cast<bool*>(flag) = true;
    wl_callback_destroy(cb);
  }};
  wl_callback_add_listener(callback, &doneListener, &done);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool failed = false;
  while (!done && !failed) {
    // Reading may be prepared only while the queue is empty, so events already queued are
    // dispatched first.
    if (wl_display_prepare_read(display_) != 0) {
      failed = wl_display_dispatch_pending(display_) < 0;
      continue;
    }
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      // A successful prepare must be paired with a read or a cancel, on the error paths as well.
      wl_display_cancel_read(display_);
      failed = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = left > 0 ? ::poll(&fd, 1, static_cast<int>(left)) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display_);
      // A signal only restarts the wait; the deadline was fixed before the loop, so the total time
      // does not grow.
      if (ready < 0 && errno == EINTR) continue;
      failed = true;
      break;
    }
    failed = wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0;
  }
  // The listener writes to `done` on this stack frame, so an unanswered callback must go before
  // returning. An answered one has destroyed itself.
  if (!done) wl_callback_destroy(callback);
  return done;
}

void CompositorKeymap::readPending() {
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return;
  }
  wl_display_flush(display_);
  pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
  // A zero timeout only asks whether data is there, so this never waits. Errors are left for the
  // check at the start of the next refresh().
  if (::poll(&fd, 1, 0) > 0) {
    wl_display_read_events(display_);
  } else {
    wl_display_cancel_read(display_);
  }
  wl_display_dispatch_pending(display_);
}

}  // namespace corvane::platform::wayland
