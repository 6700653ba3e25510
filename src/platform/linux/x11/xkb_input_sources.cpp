/*
 * Lists the keyboard layouts set on an X server, tells which one is active, switches between them
 * and reports changes. Layout names come from a root window property and their languages from the
 * xkbregistry database; a source's id is its XKB group index as text. Queries use connection_,
 * while watching has a second connection for its event thread, so neither side takes events meant
 * for the other. The watcher gathers changes in changed_ and, at the end of a round, posts one
 * call to the handler's queue.
 */
#include "platform/linux/x11/xkb_input_sources.hpp"

#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a member "explicit"; it is never used here.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <unicode/uloc.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbregistry.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {
namespace {

// Empty parts are kept because the position links a variant to its layout: ",nodeadkeys" gives ""
// and "nodeadkeys", so the variant stays with the second layout. An empty text gives one empty
// part.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The 0 asks the server to create the atom when it does not exist yet, so watch() can recognise
// the property even if it is first set later.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply{
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// layout and variant lists of the keyboard's rules names ("us,de", ",nodeadkeys").
struct RulesNames {
  std::vector<std::string> layouts;
  std::vector<std::string> variants;
};

RulesNames readRulesNames(XcbConnection& connection) {
  xcb_connection_t* c = connection.raw();
  RulesNames names;
  xcb_atom_t atom = internAtom(c, "_XKB_RULES_NAMES");
  if (atom == XCB_ATOM_NONE) return names;
  // The length is counted in units of four bytes, so this reads at most 4096 bytes.
  XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
      c, xcb_get_property(c, 0, connection.root(), atom, XCB_ATOM_STRING, 0, 1024), nullptr)};
  if (!reply || reply->format != 8) return names;
  const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  // rules \0 model \0 layout \0 variant \0 options
  std::vector<std::string> fields;
  std::string field;
  for (int i = 0; i < length; ++i) {
    if (data[i] == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += data[i];
    }
  }
  // The last field may come without a closing zero, so it is added after the loop; with one, this
  // merely adds an empty field. The layouts are field 2 and the variants field 3, counted from 0.
  fields.push_back(field);
  if (fields.size() > 2 && !fields[2].empty()) names.layouts = splitCommas(fields[2]);
  if (fields.size() > 3) names.variants = splitCommas(fields[3]);
  return names;
}

std::optional<std::uint8_t> currentGroup(XcbConnection& connection) {
  xcb_connection_t* c = connection.raw();
  XcbReply<xcb_xkb_get_state_reply_t> state{
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)};
  if (!state) return std::nullopt;
  return state->group;
}

// ISO 639-3 ("eng", "deu") to the two-letter code where there is one.
const std::map<std::string, std::string>& twoLetterCodes() {
  static const std::map<std::string, std::string> codes = [] {
    std::map<std::string, std::string> map;
    for (const char* const* code = uloc_getISOLanguages(); code && *code; ++code) {
      const char* three = uloc_getISO3Language(*code);
      // emplace() keeps the first entry when several codes share one three-letter form.
      if (three && *three) map.emplace(three, *code);
    }
    return map;
  }();
  return codes;
}

// Has to succeed on a connection before XKB requests are made on it. `eventBase` receives the one
// event number that all XKB events on that connection share.
bool setUpXkb(XcbConnection& connection, std::uint8_t* eventBase) {
  return xkb_x11_setup_xkb_extension(connection.raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, eventBase, nullptr) == 1;
}

}  // namespace

std::shared_ptr<XkbInputSources> XkbInputSources::open(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  std::shared_ptr<XkbInputSources> sources(new XkbInputSources);
  if (!setUpXkb(*connection, &sources->xkbEventBase_)) return nullptr;
  sources->displayName_ = displayName;
  sources->connection_ = std::move(connection);
  return sources;
}

XkbInputSources::~XkbInputSources() { stopWatching(); }

// Fills registry_ with keys such as "de(nodeadkeys)", or "de()" for a layout without a variant.
// The flag is set before the work, so a failure is not retried and lookups then simply find no
// languages.
void XkbInputSources::loadRegistry() {
  if (registryLoaded_) return;
  registryLoaded_ = true;
  rxkb_context* context = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
  if (!context) return;
  if (rxkb_context_parse_default_ruleset(context)) {
    const auto& codes = twoLetterCodes();
    for (rxkb_layout* layout = rxkb_layout_first(context); layout; layout = rxkb_layout_next(layout)) {
      std::vector<std::string> languages;
      for (rxkb_iso639_code* code = rxkb_layout_get_iso639_first(layout); code; code = rxkb_iso639_code_next(code)) {
        std::string three = rxkb_iso639_code_get_code(code);
        auto it = codes.find(three);
        // A language without a two-letter code keeps its three-letter one.
        languages.push_back(it != codes.end() ? it->second : three);
      }
      const char* variant = rxkb_layout_get_variant(layout);
      registry_[std::string(rxkb_layout_get_name(layout)) + "(" + (variant ? variant : "") + ")"] =
          std::move(languages);
    }
  }
  rxkb_context_unref(context);
}

std::vector<std::string> XkbInputSources::languagesOfLayout(const std::string& layout, const std::string& variant) {
  loadRegistry();
  if (auto it = registry_.find(layout + "(" + variant + ")"); it != registry_.end() && !it->second.empty())
    return it->second;
  // A variant without languages of its own speaks its layout's.
  if (auto it = registry_.find(layout + "()"); it != registry_.end()) return it->second;
  return {};
}

std::vector<KeyboardInputSource> XkbInputSources::enabledSources() {
  std::vector<KeyboardInputSource> sources;
  if (connection_->hasError()) return sources;
  RulesNames names = readRulesNames(*connection_);
  // XKB has at most four groups, so a fifth layout could not be selected. The index becomes the
  // id: "us,de" gives sources "0" and "1". The variant list may be shorter than the layout list,
  // and a layout beyond its end gets an empty variant.
  for (std::size_t i = 0; i < names.layouts.size() && i < 4; ++i) {
    const std::string variant = i < names.variants.size() ? names.variants[i] : std::string();
    sources.push_back({std::to_string(i), languagesOfLayout(names.layouts[i], variant)});
  }
  return sources;
}

std::optional<KeyboardInputSource> XkbInputSources::currentSource() {
  if (connection_->hasError()) return std::nullopt;
  auto group = currentGroup(*connection_);
  if (!group) return std::nullopt;
  auto sources = enabledSources();
  // The group and the layout list come from separate requests, so the group may lie beyond the
  // list, for example when the property is missing.
  if (*group < sources.size()) return sources[*group];
  return std::nullopt;
}

void XkbInputSources::select(const std::string& id) {
  // Accepts just the ids that enabledSources() can hand out, a single digit from 0 to 3, and
  // ignores others. This also keeps the subtraction below within the range of a group.
  if (connection_->hasError() || id.empty() || id.size() > 1 || id[0] < '0' || id[0] > '3') return;
  const auto group = static_cast<std::uint8_t>(id[0] - '0');
  if (group >= enabledSources().size()) return;
  // Locks the group, so it stays in force until something changes it again. The zero masks leave
  // modifier locks and latches alone. No reply is awaited, so the flush is what sends the request
  // now.
  xcb_xkb_latch_lock_state(connection_->raw(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, static_cast<xcb_xkb_group_t>(group),
                           0, 0, 0);
  xcb_flush(connection_->raw());
}

void XkbInputSources::setChangeHandler(base::QueuePtr queue, std::function<void()> onChange) {
  {
    // A running watcher is kept and picks up the new pair, because its round-end handler reads
    // both members under this lock. An empty `onChange` therefore silences the reports while the
    // thread goes on running.
    std::lock_guard lock(handlerMutex_);
    handlerQueue_ = std::move(queue);
    onChange_ = std::move(onChange);
  }
  if (onChange_ && !watcher_) watch();
}

// watcher_ stays null when any step fails, so the next setChangeHandler() with a handler tries
// again.
void XkbInputSources::watch() {
  watchConnection_ = XcbConnection::open(displayName_);
  std::uint8_t eventBase = 0;
  if (!watchConnection_ || !setUpXkb(*watchConnection_, &eventBase)) {
    watchConnection_.reset();
    return;
  }
  xcb_connection_t* c = watchConnection_->raw();
  // Group switches, and new keyboard descriptions (setxkbmap).
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  xcb_xkb_select_events_details_t details{};
  // The "affect" masks name the details being configured and the other fields say which of those
  // to switch on, so equal bits enable exactly these. Limiting state events to the group keeps
  // Shift and other modifier presses from waking the thread.
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = XCB_XKB_STATE_PART_GROUP_LOCK | XCB_XKB_STATE_PART_GROUP_STATE;
  details.stateDetails = XCB_XKB_STATE_PART_GROUP_LOCK | XCB_XKB_STATE_PART_GROUP_STATE;
  xcb_xkb_select_events_aux(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, 0, 0, 0, &details);
  // The layout list itself lives in a root property.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, watchConnection_->root(), XCB_CW_EVENT_MASK, &mask);
  // Asked for before the thread starts, as from then on the connection belongs to that thread.
  const xcb_atom_t rulesNames = internAtom(c, "_XKB_RULES_NAMES");
  xcb_flush(c);

  changed_ = false;
  XcbEventThread::Handlers handlers;
  handlers.onEvent = [this, eventBase, rulesNames](const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    // The kind of XKB event is not examined, since each kind selected above means that sources may
    // have changed.
    if (type == eventBase) {
      changed_ = true;
    } else if (type == XCB_PROPERTY_NOTIFY) {
      changed_ = changed_ || reinterpret_cast<const xcb_property_notify_event_t&>(event).atom == rulesNames;
    }
  };
  handlers.onRoundEnd = [this] {
    if (!changed_) return;
    changed_ = false;
    std::lock_guard lock(handlerMutex_);
    // Posted rather than called, so the handler does not run under handlerMutex_ and may itself
    // call setChangeHandler().
    if (handlerQueue_ && onChange_) handlerQueue_->async(onChange_);
  };
  watcher_ = XcbEventThread::start(c, std::move(handlers));
  if (!watcher_) watchConnection_.reset();
}

void XkbInputSources::stopWatching() {
  // The thread goes first: reset() joins it, and it polls watchConnection_ until then. For the
  // same reason this must not be called on the watcher's own thread, which cannot join itself.
  watcher_.reset();
  watchConnection_.reset();
}

}  // namespace corvane::platform::x11
