/*
 * Converts client and server messages to and from JSON text, each message being an object with one
 * case key whose value is the object of that case's fields. Compile-time tables describe the
 * fields, and templates walk them: encodeMessage goes through writeRecord, writeField and
 * writeValue, decodeMessage through a case lookup, readRecord, readField and readValue, and both
 * recurse for nested records and arrays. Writing failures are collected in the JsonWriter and
 * tested once at the end, while reading stops at the first failure and carries it outwards in a
 * ReadError. No state is kept between calls.
 */
#include "protocol/json_codec.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"

namespace corvane::protocol {

namespace {

// ---------------------------------------------------------------------------
// Field tables: one per record and message case, in wire order. Both the
// writer and the reader walk the same table, so the two directions cannot
// drift apart.

template <typename Owner, typename T>
struct Field {
  // Points at a string literal made by the macros below, so the view stays valid for the whole
  // run.
  std::string_view key;
  T Owner::*member;
};

template <typename T>
struct Tag {};

// The member's own name becomes the wire key, so renaming a member in its struct changes the
// protocol.
#define CORVANE_FIELD(Owner, name) Field<Owner, decltype(Owner::name)>{#name, &Owner::name}
// For a payload without a label, whose key is "_0" whatever the member is called. Start-stream
// settings thus travel as {"startStream":{"_0":{...}}}.
#define CORVANE_UNLABELLED(Owner, name) Field<Owner, decltype(Owner::name)>{"_0", &Owner::name}

// A member missing from its table is neither written nor read, and nothing reports it, so a new
// struct member needs an entry here as well. The order of entries is the order of keys in the
// output, and also the order in which a reader checks them, which decides the error reported when
// several fields are bad.
constexpr auto fieldsOf(Tag<StreamSettings>) {
  using T = StreamSettings;
  return std::tuple{CORVANE_FIELD(T, maxWidth),    CORVANE_FIELD(T, fps),         CORVANE_FIELD(T, quality),
                    CORVANE_FIELD(T, displayID),   CORVANE_FIELD(T, codec),       CORVANE_FIELD(T, bitrateKbps),
                    CORVANE_FIELD(T, streamAudio), CORVANE_FIELD(T, audioBitrateKbps)};
}
constexpr auto fieldsOf(Tag<PermissionState>) {
  using T = PermissionState;
  return std::tuple{CORVANE_FIELD(T, accessibility), CORVANE_FIELD(T, screenRecording)};
}
constexpr auto fieldsOf(Tag<DisplayInfo>) {
  using T = DisplayInfo;
  return std::tuple{CORVANE_FIELD(T, id), CORVANE_FIELD(T, name), CORVANE_FIELD(T, width), CORVANE_FIELD(T, height),
                    CORVANE_FIELD(T, isMain)};
}
constexpr auto fieldsOf(Tag<AppInfo>) {
  using T = AppInfo;
  return std::tuple{CORVANE_FIELD(T, name), CORVANE_FIELD(T, bundleID),  CORVANE_FIELD(T, path),
                    CORVANE_FIELD(T, icon), CORVANE_FIELD(T, isRunning), CORVANE_FIELD(T, isActive)};
}
constexpr auto fieldsOf(Tag<KeyPress>) {
  using T = KeyPress;
  return std::tuple{CORVANE_FIELD(T, keyCode), CORVANE_FIELD(T, modifiers)};
}
constexpr auto fieldsOf(Tag<RemoteFileItem>) {
  using T = RemoteFileItem;
  return std::tuple{CORVANE_FIELD(T, name), CORVANE_FIELD(T, path),       CORVANE_FIELD(T, isDirectory),
                    CORVANE_FIELD(T, size), CORVANE_FIELD(T, modifiedAt), CORVANE_FIELD(T, isPackage)};
}
constexpr auto fieldsOf(Tag<FrontAppInfo>) {
  using T = FrontAppInfo;
  return std::tuple{CORVANE_FIELD(T, name), CORVANE_FIELD(T, bundleID)};
}
constexpr auto fieldsOf(Tag<TextFocusInfo>) {
  using T = TextFocusInfo;
  return std::tuple{CORVANE_FIELD(T, editing),     CORVANE_FIELD(T, caretX),      CORVANE_FIELD(T, caretY),
                    CORVANE_FIELD(T, caretWidth),  CORVANE_FIELD(T, caretHeight), CORVANE_FIELD(T, tapSequence),
                    CORVANE_FIELD(T, windowX),     CORVANE_FIELD(T, windowY),     CORVANE_FIELD(T, windowWidth),
                    CORVANE_FIELD(T, windowHeight)};
}
constexpr auto fieldsOf(Tag<PresenterState>) {
  using T = PresenterState;
  return std::tuple{CORVANE_FIELD(T, appName),      CORVANE_FIELD(T, isKeynote), CORVANE_FIELD(T, isPlaying),
                    CORVANE_FIELD(T, slide),        CORVANE_FIELD(T, slideCount), CORVANE_FIELD(T, notes),
                    CORVANE_FIELD(T, documentName), CORVANE_FIELD(T, automationDenied)};
}
constexpr auto fieldsOf(Tag<StreamStats>) {
  using T = StreamStats;
  return std::tuple{CORVANE_FIELD(T, codec),      CORVANE_FIELD(T, width),      CORVANE_FIELD(T, height),
                    CORVANE_FIELD(T, bitrateKbps), CORVANE_FIELD(T, targetKbps), CORVANE_FIELD(T, sentFPS)};
}

// ClientMessage cases.
constexpr auto fieldsOf(Tag<client::Hello>) {
  using T = client::Hello;
  return std::tuple{CORVANE_FIELD(T, role), CORVANE_FIELD(T, deviceName), CORVANE_FIELD(T, version)};
}
constexpr auto fieldsOf(Tag<client::PointerMove>) {
  using T = client::PointerMove;
  return std::tuple{CORVANE_FIELD(T, dx), CORVANE_FIELD(T, dy)};
}
constexpr auto fieldsOf(Tag<client::PointerTo>) {
  using T = client::PointerTo;
  return std::tuple{CORVANE_FIELD(T, x), CORVANE_FIELD(T, y)};
}
constexpr auto fieldsOf(Tag<client::Click>) {
  using T = client::Click;
  return std::tuple{CORVANE_FIELD(T, button), CORVANE_FIELD(T, count)};
}
constexpr auto fieldsOf(Tag<client::MouseButton>) {
  using T = client::MouseButton;
  return std::tuple{CORVANE_FIELD(T, button), CORVANE_FIELD(T, isDown)};
}
constexpr auto fieldsOf(Tag<client::Scroll>) {
  using T = client::Scroll;
  return std::tuple{CORVANE_FIELD(T, dx), CORVANE_FIELD(T, dy)};
}
constexpr auto fieldsOf(Tag<client::Text>) { return std::tuple{CORVANE_UNLABELLED(client::Text, text)}; }
constexpr auto fieldsOf(Tag<client::Key>) { return std::tuple{CORVANE_UNLABELLED(client::Key, keyPress)}; }
constexpr auto fieldsOf(Tag<client::Media>) { return std::tuple{CORVANE_UNLABELLED(client::Media, key)}; }
constexpr auto fieldsOf(Tag<client::System>) { return std::tuple{CORVANE_UNLABELLED(client::System, action)}; }
constexpr auto fieldsOf(Tag<client::RequestApps>) {
  return std::tuple{CORVANE_FIELD(client::RequestApps, includeInstalled)};
}
constexpr auto fieldsOf(Tag<client::ActivateApp>) { return std::tuple{CORVANE_FIELD(client::ActivateApp, bundleID)}; }
constexpr auto fieldsOf(Tag<client::LaunchApp>) { return std::tuple{CORVANE_FIELD(client::LaunchApp, path)}; }
constexpr auto fieldsOf(Tag<client::QuitApp>) { return std::tuple{CORVANE_FIELD(client::QuitApp, bundleID)}; }
constexpr auto fieldsOf(Tag<client::StartStream>) {
  return std::tuple{CORVANE_UNLABELLED(client::StartStream, settings)};
}
constexpr auto fieldsOf(Tag<client::SelectDisplay>) {
  return std::tuple{CORVANE_UNLABELLED(client::SelectDisplay, displayID)};
}
constexpr auto fieldsOf(Tag<client::SetClipboard>) { return std::tuple{CORVANE_UNLABELLED(client::SetClipboard, text)}; }
constexpr auto fieldsOf(Tag<client::SetVolume>) { return std::tuple{CORVANE_UNLABELLED(client::SetVolume, volume)}; }
constexpr auto fieldsOf(Tag<client::PinchZoom>) { return std::tuple{CORVANE_FIELD(client::PinchZoom, delta)}; }
constexpr auto fieldsOf(Tag<client::SelectInputSource>) {
  return std::tuple{CORVANE_UNLABELLED(client::SelectInputSource, source)};
}
constexpr auto fieldsOf(Tag<client::RequestSnapshot>) {
  return std::tuple{CORVANE_FIELD(client::RequestSnapshot, maxWidth)};
}
constexpr auto fieldsOf(Tag<client::SetViewport>) {
  using T = client::SetViewport;
  return std::tuple{CORVANE_FIELD(T, x), CORVANE_FIELD(T, y), CORVANE_FIELD(T, width), CORVANE_FIELD(T, height)};
}
constexpr auto fieldsOf(Tag<client::OpenURL>) { return std::tuple{CORVANE_UNLABELLED(client::OpenURL, url)}; }
constexpr auto fieldsOf(Tag<client::Presenter>) { return std::tuple{CORVANE_UNLABELLED(client::Presenter, command)}; }
constexpr auto fieldsOf(Tag<client::Laser>) {
  using T = client::Laser;
  return std::tuple{CORVANE_FIELD(T, x), CORVANE_FIELD(T, y), CORVANE_FIELD(T, visible)};
}
constexpr auto fieldsOf(Tag<client::ListFiles>) { return std::tuple{CORVANE_FIELD(client::ListFiles, path)}; }
constexpr auto fieldsOf(Tag<client::RequestFile>) {
  using T = client::RequestFile;
  return std::tuple{CORVANE_FIELD(T, path), CORVANE_FIELD(T, transferID)};
}
constexpr auto fieldsOf(Tag<client::StartFileUpload>) {
  using T = client::StartFileUpload;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, fileName), CORVANE_FIELD(T, totalBytes)};
}
constexpr auto fieldsOf(Tag<client::FinishFileUpload>) {
  return std::tuple{CORVANE_FIELD(client::FinishFileUpload, transferID)};
}
constexpr auto fieldsOf(Tag<client::FileChunkAck>) {
  using T = client::FileChunkAck;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, receivedBytes)};
}
constexpr auto fieldsOf(Tag<client::CancelFileTransfer>) {
  return std::tuple{CORVANE_FIELD(client::CancelFileTransfer, transferID)};
}
constexpr auto fieldsOf(Tag<client::RevealFileOnMac>) {
  return std::tuple{CORVANE_FIELD(client::RevealFileOnMac, path)};
}
// An empty table still gives the case a payload: it is written as an empty object, and reading
// accepts an object with any keys, but not null or another kind of value.
constexpr auto fieldsOf(Tag<client::Ping>) { return std::tuple{}; }
constexpr auto fieldsOf(Tag<client::RequestClipboard>) { return std::tuple{}; }
constexpr auto fieldsOf(Tag<client::RequestSystemStatus>) { return std::tuple{}; }
constexpr auto fieldsOf(Tag<client::RequestKeyframe>) { return std::tuple{}; }
constexpr auto fieldsOf(Tag<client::ClearViewport>) { return std::tuple{}; }

// ServerMessage cases.
constexpr auto fieldsOf(Tag<server::Welcome>) {
  using T = server::Welcome;
  return std::tuple{CORVANE_FIELD(T, macName),     CORVANE_FIELD(T, screenWidth), CORVANE_FIELD(T, screenHeight),
                    CORVANE_FIELD(T, permissions), CORVANE_FIELD(T, macID),       CORVANE_FIELD(T, relayKey),
                    CORVANE_FIELD(T, helperVersion), CORVANE_FIELD(T, protocolVersion)};
}
constexpr auto fieldsOf(Tag<server::Permissions>) {
  return std::tuple{CORVANE_UNLABELLED(server::Permissions, permissions)};
}
constexpr auto fieldsOf(Tag<server::Apps>) {
  return std::tuple{CORVANE_FIELD(server::Apps, running), CORVANE_FIELD(server::Apps, installed)};
}
constexpr auto fieldsOf(Tag<server::Notice>) { return std::tuple{CORVANE_UNLABELLED(server::Notice, text)}; }
// An unlabelled and a labelled value share one payload object here, giving the keys "_0" and
// "activeID" side by side.
constexpr auto fieldsOf(Tag<server::Displays>) {
  return std::tuple{CORVANE_UNLABELLED(server::Displays, displays), CORVANE_FIELD(server::Displays, activeID)};
}
constexpr auto fieldsOf(Tag<server::Clipboard>) { return std::tuple{CORVANE_UNLABELLED(server::Clipboard, text)}; }
constexpr auto fieldsOf(Tag<server::SystemStatus>) {
  return std::tuple{CORVANE_FIELD(server::SystemStatus, volume), CORVANE_FIELD(server::SystemStatus, isMuted)};
}
constexpr auto fieldsOf(Tag<server::Cursor>) {
  return std::tuple{CORVANE_FIELD(server::Cursor, x), CORVANE_FIELD(server::Cursor, y)};
}
constexpr auto fieldsOf(Tag<server::InputSources>) {
  return std::tuple{CORVANE_UNLABELLED(server::InputSources, sources), CORVANE_FIELD(server::InputSources, active)};
}
constexpr auto fieldsOf(Tag<server::Snapshot>) { return std::tuple{CORVANE_UNLABELLED(server::Snapshot, jpeg)}; }
constexpr auto fieldsOf(Tag<server::FrontApp>) { return std::tuple{CORVANE_UNLABELLED(server::FrontApp, info)}; }
constexpr auto fieldsOf(Tag<server::PresenterState>) {
  return std::tuple{CORVANE_UNLABELLED(server::PresenterState, state)};
}
constexpr auto fieldsOf(Tag<server::TextFocus>) { return std::tuple{CORVANE_UNLABELLED(server::TextFocus, info)}; }
constexpr auto fieldsOf(Tag<server::StreamStats>) { return std::tuple{CORVANE_UNLABELLED(server::StreamStats, stats)}; }
constexpr auto fieldsOf(Tag<server::FileList>) {
  using T = server::FileList;
  return std::tuple{CORVANE_FIELD(T, path), CORVANE_FIELD(T, displayName), CORVANE_FIELD(T, parentPath),
                    CORVANE_FIELD(T, items), CORVANE_FIELD(T, roots)};
}
constexpr auto fieldsOf(Tag<server::FileDownloadStart>) {
  using T = server::FileDownloadStart;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, fileName), CORVANE_FIELD(T, totalBytes)};
}
constexpr auto fieldsOf(Tag<server::FileDownloadFinish>) {
  return std::tuple{CORVANE_FIELD(server::FileDownloadFinish, transferID)};
}
constexpr auto fieldsOf(Tag<server::FileUploadComplete>) {
  using T = server::FileUploadComplete;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, savedPath), CORVANE_FIELD(T, fileName)};
}
constexpr auto fieldsOf(Tag<server::FileChunkAck>) {
  using T = server::FileChunkAck;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, receivedBytes)};
}
constexpr auto fieldsOf(Tag<server::FileTransferError>) {
  using T = server::FileTransferError;
  return std::tuple{CORVANE_FIELD(T, transferID), CORVANE_FIELD(T, message)};
}
constexpr auto fieldsOf(Tag<server::Pong>) { return std::tuple{}; }

#undef CORVANE_FIELD
#undef CORVANE_UNLABELLED

// True for types that have a fieldsOf overload. The final branches of writeValue and readValue
// assert it, so a member type with neither a branch nor a table stops the build instead of failing
// at run time.
template <typename T>
concept Record = requires { fieldsOf(Tag<T>{}); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Writing.

template <typename T>
void writeValue(JsonWriter& w, const T& value);

// Handles the presence of a field and leaves its form to writeValue. Optionals are unwrapped here,
// which is why writeValue has no branch for them. A required member is written even when it is
// false, zero or empty, since the reader refuses a record that lacks it.
template <typename Owner, typename M>
void writeField(JsonWriter& w, const Owner& record, const Field<Owner, M>& field) {
  const M& member = record.*(field.member);
  if constexpr (IsOptional<M>::value) {
    if (!member) return;  // absent optionals are left out, never written as null
    w.key(field.key);
    writeValue(w, *member);
  } else {
    w.key(field.key);
    writeValue(w, member);
  }
}

template <typename T>
void writeRecord(JsonWriter& w, const T& record) {
  w.beginObject();
  // The comma fold runs left to right, which is what keeps the keys in table order.
  std::apply([&](const auto&... field) { (writeField(w, record, field), ...); }, fieldsOf(Tag<T>{}));
  w.endObject();
}

// Chooses the JSON form from the exact C++ type at compile time; there is no conversion between
// neighbouring types, so an integer member must have one of the three listed widths. Bytes has its
// own branch ahead of the general vector one and becomes a single base64 string. Vectors and
// records recurse, so nesting follows the types.
template <typename T>
void writeValue(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint16_t>) {
    // Both unsigned widths fit in a signed 64-bit integer, so the cast loses nothing.
    w.integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    w.plainString(base::base64Encode(value));
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    w.plainString(value.toString());
  } else if constexpr (std::is_same_v<T, base::Date>) {
    w.number(value.referenceSeconds());
  } else if constexpr (RawValueEnum<T>) {
    const std::string_view raw = rawValue(value);
    // Writing carries on after the failure is noted; encodeMessage tests failed() at the end and
    // drops the whole text.
    if (raw.empty()) w.fail();  // a value outside the enumeration has no wire form
    w.plainString(raw);
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& element : value) writeValue(w, element);
    w.endArray();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    writeRecord(w, value);
  }
}

// A close upper estimate of the encoded size, so that large messages (icons,
// snapshots) are written into one allocation instead of regrowing.
template <typename T>
std::size_t sizeHint(const T& value) {
  // Text gets an eighth on top for escapes. The result only sizes a reservation, so an estimate
  // that is too low costs a regrowth and not correctness.
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size() + value.size() / 8 + 4;
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    // Base64 turns each started group of three bytes into four characters: 10 bytes give 12 / 3 *
    // 4 = 16, plus 4 for the surroundings.
    return (value.size() + 2) / 3 * 4 + 4;
  } else if constexpr (IsOptional<T>::value) {
    return value ? sizeHint(*value) : 0;
  } else if constexpr (IsVector<T>::value) {
    // Two brackets, then a comma for each element.
    std::size_t total = 2;
    for (const auto& element : value) total += sizeHint(element) + 1;
    return total;
  } else if constexpr (Record<T>) {
    // Two braces, then for each field its key, two quotes, a colon and a comma around the value. A
    // record with the two double fields dx and dy comes to 2 + 2 * (2 + 4 + 24) = 62. An absent
    // optional still counts its key, which only makes the estimate larger.
    return std::apply(
        [&](const auto&... field) { return (std::size_t{2} + ... + (field.key.size() + 4 + sizeHint(value.*(field.member)))); },
        fieldsOf(Tag<T>{}));
  } else {
    return 24;  // numbers, booleans, UUIDs, raw values
  }
}

// Writes the outer object with the case name of the active alternative as its one key and the
// payload record as its value. Yields nothing when any part had no wire form, so a caller never
// gets a partial message.
template <typename Variant>
std::optional<std::string> encodeMessage(const Variant& message) {
  JsonWriter w;
  // The extra 32 leaves room for the case name and the outer braces, which sizeHint does not see.
  w.text().reserve(std::visit([](const auto& payload) { return sizeHint(payload) + 32; }, message));
  w.beginObject();
  std::visit(
      [&](const auto& payload) {
        w.key(std::remove_cvref_t<decltype(payload)>::kCaseName);
        writeRecord(w, payload);
      },
      message);
  w.endObject();
  if (w.failed()) return std::nullopt;
  // Moves the buffer out, so a large message is not copied after it was built.
  return std::move(w.text());
}

// ---------------------------------------------------------------------------
// Reading. On failure `error` describes the first problem, prefixed with the
// path of keys that led to it ("startStream._0.fps: expected an integer").

struct ReadError {
  // Set once, where the problem is found. The path is then filled in by the callers as the
  // recursion unwinds, each adding the key or index it was working on.
  std::string reason;
  std::vector<std::string> path;  // innermost segment first

  // Returns false so that a reader can record the reason and leave in a single return statement;
  // within() does the same for the path.
  bool fail(std::string_view why) {
    reason.assign(why);
    return false;
  }
  bool within(std::string segment) {
    path.push_back(std::move(segment));
    return false;
  }
  // Walks the path backwards, since the innermost segment was stored first. A path of "name",
  // "[2]", "items" comes out as the case name followed by ".items[2].name", then the reason.
  std::string describe(std::string_view caseName) const {
    std::string text(caseName);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      // Index segments attach directly to the key before them. Taking front() needs non-empty
      // segments, which the table keys and indexSegment both supply.
      if (it->front() != '[') text.push_back('.');
      text += *it;
    }
    text += ": ";
    text += reason;
    return text;
  }
};

std::string indexSegment(std::size_t index) {
  std::string segment(1, '[');
  segment += std::to_string(index);
  segment.push_back(']');
  return segment;
}

template <typename T>
bool readValue(const JsonValue& json, T& out, ReadError& error);

// Accepts a number only when it is integral and fits T, so nothing is truncated silently. For a
// 16-bit member, 70000 is refused instead of turning into 4464.
template <typename T>
bool readInteger(const JsonValue& json, T& out, ReadError& error) {
  if (json.kind != JsonValue::Kind::number) return error.fail("expected an integer");
  const auto value = json.asInt64();
  if (!value) return error.fail("number is not an integer in range");
  if constexpr (!std::is_same_v<T, std::int64_t>) {
    // The sign is tested first, so the cast to unsigned only sees values that it keeps unchanged.
    if (*value < 0 || static_cast<std::uint64_t>(*value) > std::numeric_limits<T>::max()) {
      return error.fail("number out of range");
    }
  }
  out = static_cast<T>(*value);
  return true;
}

// Looks up one table key in the object and applies the rules for absent values. Because only table
// keys are looked up, extra keys in the JSON are ignored, and a peer may send fields that this
// side does not know. A failure adds this field's key to the error path on the way out.
template <typename Owner, typename M>
bool readField(const JsonValue& json, Owner& out, const Field<Owner, M>& field, ReadError& error) {
  M& member = out.*(field.member);
  const JsonValue* value = json.find(field.key);
  if constexpr (IsOptional<M>::value) {
    // More lenient than the writer: an explicit null counts as absent too. The reset also clears a
    // value the member held before.
    if (value == nullptr || value->isNull()) {
      member.reset();
      return true;
    }
    // Read into a temporary, so the optional is set only after its content was read in full. A
    // value that is present but bad fails the record; it is not treated as absent.
    typename M::value_type inner{};
    if (!readValue(*value, inner, error)) return error.within(std::string(field.key));
    member = std::move(inner);
    return true;
  } else {
    if (value == nullptr) {
      error.fail("missing required value");
      return error.within(std::string(field.key));
    }
    if (value->isNull()) {
      error.fail("null for a required value");
      return error.within(std::string(field.key));
    }
    // Read straight into the member, so a failed vector can be left half filled. That stays unseen
    // because decodeCase discards its local record on failure.
    if (!readValue(*value, member, error)) return error.within(std::string(field.key));
    return true;
  }
}

template <typename T>
bool readRecord(const JsonValue& json, T& out, ReadError& error) {
  if (!json.isObject()) return error.fail("expected an object");
  // The && fold stops at the first field that fails, so the error keeps describing that one and is
  // not overwritten by later fields. For an empty table the fold is true.
  return std::apply([&](const auto&... field) { return (readField(json, out, field, error) && ...); },
                    fieldsOf(Tag<T>{}));
}

// The counterpart of writeValue, with the same branches in the same order; a type added to one
// needs the matching branch in the other. Each branch checks the JSON kind before it touches the
// content, so a number given as a string, or a bool given as 0 or 1, is refused and not converted.
template <typename T>
bool readValue(const JsonValue& json, T& out, ReadError& error) {
  if constexpr (std::is_same_v<T, bool>) {
    if (json.kind != JsonValue::Kind::boolean) return error.fail("expected a bool");
    out = json.boolean;
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint16_t>) {
    return readInteger(json, out, error);
  } else if constexpr (std::is_same_v<T, double>) {
    if (json.kind != JsonValue::Kind::number) return error.fail("expected a number");
    const auto value = json.asDouble();
    if (!value) return error.fail("number out of range");
    out = *value;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (json.kind != JsonValue::Kind::string) return error.fail("expected a string");
    out = json.text;
    return true;
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    if (json.kind != JsonValue::Kind::string) return error.fail("expected a base64 string");
    auto bytes = base::base64Decode(json.text);
    if (!bytes) return error.fail("invalid base64");
    out = std::move(*bytes);
    return true;
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    if (json.kind != JsonValue::Kind::string) return error.fail("expected a UUID string");
    const auto uuid = base::Uuid::parse(json.text);
    if (!uuid) return error.fail("invalid UUID");
    out = *uuid;
    return true;
  } else if constexpr (std::is_same_v<T, base::Date>) {
    if (json.kind != JsonValue::Kind::number) return error.fail("expected a date number");
    const auto value = json.asDouble();
    if (!value) return error.fail("number out of range");
    // Dates travel as plain numbers, the seconds that referenceSeconds() gave the writer.
    out = base::Date::fromReferenceSeconds(*value);
    return true;
  } else if constexpr (RawValueEnum<T>) {
    if (json.kind != JsonValue::Kind::string) return error.fail("expected a string");
    const auto value = fromRawValue<T>(json.text);
    // One unknown name fails the whole message, even when the field is optional. Adding an
    // enumerator therefore affects peers that do not have it yet.
    if (!value) return error.fail("unknown raw value");
    out = *value;
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (json.kind != JsonValue::Kind::array) return error.fail("expected an array");
    out.clear();
    // The count comes from elements already parsed, not from a length claimed in the text.
    out.reserve(json.items.size());
    for (std::size_t i = 0; i < json.items.size(); ++i) {
      typename T::value_type element{};
      // One bad element fails the whole array; elements are not skipped. The index goes into the
      // path, so the third element shows as "[2]".
      if (!readValue(json.items[i], element, error)) return error.within(indexSegment(i));
      out.push_back(std::move(element));
    }
    return true;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return readRecord(json, out, error);
  }
}

template <typename Variant, std::size_t I>
bool decodeCase(const JsonValue& payload, Variant& out, ReadError& error) {
  std::variant_alternative_t<I, Variant> value{};
  if (!readRecord(payload, value, error)) return false;
  out.template emplace<I>(std::move(value));
  return true;
}

template <typename Variant>
struct CaseTable {
  using Decoder = bool (*)(const JsonValue&, Variant&, ReadError&);

  // Pairs each alternative's wire name with its decoder at compile time. Both arrays expand the
  // same index sequence, so slot i of either belongs to alternative i, and a case added to the
  // variant appears in both without further edits.
  template <std::size_t... I>
  static constexpr auto names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::kCaseName...};
  }
  template <std::size_t... I>
  static constexpr auto decoders(std::index_sequence<I...>) {
    return std::array<Decoder, sizeof...(I)>{&decodeCase<Variant, I>...};
  }

  static constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<Variant>>{};
  static constexpr auto kNames = names(kIndices);
  static constexpr auto kDecoders = decoders(kIndices);

  // Returns kNames.size() for a name that is no case; callers compare with that before they index
  // either array.
  static constexpr std::size_t indexOf(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return i;
    }
    return kNames.size();
  }
};

// Finds the one case the object names, then runs its decoder on the payload. Each failure returns
// with error set and message left unset: malformed text, a root that is not an object, no known
// case or several, and a payload that does not fit.
template <typename Variant>
DecodeResult<Variant> decodeMessage(std::string_view utf8) {
  using Table = CaseTable<Variant>;
  DecodeResult<Variant> result;
  auto parsed = parseJson(utf8);
  if (!parsed.value) {
    result.error = "Malformed JSON: " + parsed.error;
    return result;
  }
  const JsonValue& root = *parsed.value;
  if (!root.isObject()) {
    result.error = "Expected a JSON object.";
    return result;
  }
  // Keys that name no case are ignored; a repeated case key counts once (its
  // last occurrence is the one read).
  std::size_t caseIndex = Table::kNames.size();
  for (const auto& key : root.keys) {
    const std::size_t index = Table::indexOf(key);
    // Skips unknown keys and repeats of the case already found. An object with one known and one
    // unknown key is therefore accepted, while two different known keys are an error.
    if (index == Table::kNames.size() || index == caseIndex) continue;
    if (caseIndex != Table::kNames.size()) {
      result.error = kInvalidKeyCountError;
      return result;
    }
    caseIndex = index;
  }
  if (caseIndex == Table::kNames.size()) {
    result.error = kInvalidKeyCountError;
    return result;
  }
  const std::string_view name = Table::kNames[caseIndex];
  // The name was matched against the root's own keys, so the lookup finds an entry and the pointer
  // can be dereferenced below. A null payload is still an entry, and readRecord turns it down as
  // not an object.
  const JsonValue* payload = root.find(name);
  // Starts as the variant's first alternative, merely a placeholder until the decoder replaces it.
  Variant message;
  ReadError error;
  if (!Table::kDecoders[caseIndex](*payload, message, error)) {
    result.error = error.describe(name);
    return result;
  }
  result.message = std::move(message);
  return result;
}

}  // namespace

// Client and server messages get separate case tables, so a name that belongs only to the other
// direction counts as unknown and ends in the key count error.
DecodeResult<ClientMessage> decodeClientMessage(std::string_view utf8) { return decodeMessage<ClientMessage>(utf8); }
DecodeResult<ServerMessage> decodeServerMessage(std::string_view utf8) { return decodeMessage<ServerMessage>(utf8); }

std::optional<std::string> encodeServerMessage(const ServerMessage& message) { return encodeMessage(message); }
std::optional<std::string> encodeClientMessage(const ClientMessage& message) { return encodeMessage(message); }

}  // namespace corvane::protocol
