/*
 * Models the two directions of the control protocol as closed variants over plain structs. A
 * message is built by filling one case struct and placing it in ClientMessage or ServerMessage; a
 * reader visits the variant, and caseName does the same to obtain the wire name. Enumerations
 * travel as strings: rawValue and fromRawValue convert through EnumRawValues, whose tables must
 * stay in enumerator order. The structs compare memberwise, so two messages are equal when they
 * hold the same case with equal fields. A new case needs a struct, a place in its variant and a
 * higher count in the static_assert.
 */
#pragma once

// The control messages exchanged with the phone: `ClientMessage` (phone to
// host) and `ServerMessage` (host to phone), the records they carry and the
// string-valued enumerations inside them. Plain values, usable on any queue;
// their JSON form lives in json_codec.hpp.
//
// Each message case is one struct named after its wire case name (upper
// camel) in namespace `client` or `server`; `kCaseName` holds the wire name.
// A case whose payload is a single unlabelled value on the wire ("_0") names
// that value with an ordinary field. Three case structs share their name with
// a record or enumeration of this namespace (`client::MouseButton`,
// `server::PresenterState`, `server::StreamStats`); inside the case
// namespaces the record is spelled `protocol::PresenterState` and so on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/date.hpp"
#include "base/uuid.hpp"

namespace corvane::protocol {

// The protocol version this host speaks (sent in `welcome`).
inline constexpr std::int64_t kProtocolVersion = 4;

// ---------------------------------------------------------------------------
// String-valued enumerations. The wire form of every case is its own name.

enum class ChannelRole { control, video };
enum class MouseButton { left, right };
enum class Modifier { command, option, control, shift };
// The names next and previous also occur in PresenterCommand at other positions: next is 1 here
// and 0 there, so a number or string has meaning only together with its enumeration type.
enum class MediaKey { playPause, next, previous, volumeUp, volumeDown, mute, brightnessUp, brightnessDown };
// A new action inserted in the middle shifts the values after it, so its string has to go to the
// same position in the table, or later actions would be sent under a neighbour's name.
enum class SystemAction {
  lockScreen,
  displaySleep,
  sleep,
  missionControl,
  appExpose,
  spaceLeft,
  spaceRight,
  showDesktop,
  spotlight,
  appSwitcher,
  screenshot,
  wakeDisplay,
};
enum class StreamCodec { h264, jpeg, hevc };
enum class PresenterCommand { next, previous, start, stop, refresh };

// Raw values of each enumeration, indexed by the enumerator's value.
template <typename E>
struct EnumRawValues;

template <>
struct EnumRawValues<ChannelRole> {
  static constexpr std::array<std::string_view, 2> values{"control", "video"};
};
template <>
struct EnumRawValues<MouseButton> {
  static constexpr std::array<std::string_view, 2> values{"left", "right"};
};
template <>
struct EnumRawValues<Modifier> {
  static constexpr std::array<std::string_view, 4> values{"command", "option", "control", "shift"};
};
template <>
struct EnumRawValues<MediaKey> {
  static constexpr std::array<std::string_view, 8> values{"playPause",  "next", "previous",     "volumeUp",
                                                          "volumeDown", "mute", "brightnessUp", "brightnessDown"};
};
template <>
struct EnumRawValues<SystemAction> {
  // The size is written out, so a thirteenth string fails to compile, but a missing one compiles
  // and leaves an empty view at the end, which fromRawValue would then match to an empty input.
  static constexpr std::array<std::string_view, 12> values{
      "lockScreen", "displaySleep", "sleep",       "missionControl", "appExpose",  "spaceLeft",
      "spaceRight", "showDesktop",  "spotlight",   "appSwitcher",    "screenshot", "wakeDisplay"};
};
template <>
struct EnumRawValues<StreamCodec> {
  static constexpr std::array<std::string_view, 3> values{"h264", "jpeg", "hevc"};
};
template <>
struct EnumRawValues<PresenterCommand> {
  static constexpr std::array<std::string_view, 5> values{"next", "previous", "start", "stop", "refresh"};
};

// The primary EnumRawValues template is declared but not defined, so naming values on it is a
// substitution failure and the concept is false. A call with an enumeration that has no table is
// therefore rejected at the call instead of deep inside a template.
template <typename E>
concept RawValueEnum = requires { EnumRawValues<E>::values; };

// Every enumerator of E, in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
  std::array<E, EnumRawValues<E>::values.size()> cases{};
  // Casting the index back works because the enumerators count up from 0 without gaps; an explicit
  // value such as 10 would produce cases that do not exist.
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

// The result views a string literal, so it stays valid for the whole run. For example,
// MediaKey::mute has index 5 and gives "mute".
template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
  // An enum class can hold a number that names no enumerator, for instance after a cast. A
  // negative one turns into a huge index here, so the single upper-bound test catches both ends
  // and an empty view comes back.
  const auto index = static_cast<std::size_t>(value);
  return index < EnumRawValues<E>::values.size() ? EnumRawValues<E>::values[index] : std::string_view{};
}

// Case-sensitive: only an exact raw value names a case.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  const auto& values = EnumRawValues<E>::values;
  // A linear scan is enough for tables of at most twelve strings. With StreamCodec, "hevc" matches
  // at i = 2 and becomes StreamCodec::hevc, while "HEVC" runs off the end and gives nullopt.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Records. Fields in wire order; std::optional marks a field that may be
// absent.

struct StreamSettings {
  std::int64_t maxWidth = 0;
  std::int64_t fps = 0;
  double quality = 0;
  std::optional<std::uint32_t> displayID;
  std::optional<StreamCodec> codec;
  std::optional<std::int64_t> bitrateKbps;
  // Three states: absent, false and true. Testing the optional itself only asks whether the field
  // is present, so settings with streamAudio set to false would still pass such a test; the value
  // has to be read separately.
  std::optional<bool> streamAudio;
  std::optional<std::int64_t> audioBitrateKbps;
  // An absent optional equals only another absent one: settings without bitrateKbps differ from
  // settings with bitrateKbps 0.
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// Both flags start false, so a state that was never filled in reports nothing as granted. The
// record travels inside Welcome and again on its own in Permissions.
struct PermissionState {
  bool accessibility = false;
  bool screenRecording = false;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  double width = 0;
  double height = 0;
  bool isMain = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct AppInfo {
  std::string name;
  // ActivateApp and QuitApp take a bundleID as a plain string, so an entry without one gives
  // nothing to put in them; LaunchApp works from path, which is always part of the record.
  std::optional<std::string> bundleID;
  std::string path;
  std::optional<base::Bytes> icon;  // PNG
  bool isRunning = false;
  bool isActive = false;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct KeyPress {
  std::uint16_t keyCode = 0;  // virtual key code of the phone's key table
  // The vector keeps order and duplicates, and comparison follows both: command then shift is not
  // equal to shift then command.
  std::vector<Modifier> modifiers;  // required on the wire, may be empty
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

struct RemoteFileItem {
  std::string name;
  std::string path;
  bool isDirectory = false;
  std::int64_t size = 0;
  std::optional<base::Date> modifiedAt;
  bool isPackage = false;
  friend bool operator==(const RemoteFileItem&, const RemoteFileItem&) = default;
};

struct FrontAppInfo {
  std::string name;
  std::optional<std::string> bundleID;
  friend bool operator==(const FrontAppInfo&, const FrontAppInfo&) = default;
};

// The caret and window rectangles are each spread over four separate optionals, and nothing in the
// type ties them together or to editing. Code that builds a rectangle must check its four fields
// one by one.
struct TextFocusInfo {
  bool editing = false;
  std::optional<double> caretX;
  std::optional<double> caretY;
  std::optional<double> caretWidth;
  std::optional<double> caretHeight;
  std::optional<std::int64_t> tapSequence;
  std::optional<double> windowX;
  std::optional<double> windowY;
  std::optional<double> windowWidth;
  std::optional<double> windowHeight;
  friend bool operator==(const TextFocusInfo&, const TextFocusInfo&) = default;
};

// slide and slideCount are independent: either can be present alone, and the type does not keep
// slide within slideCount. A reader that shows both has to check both.
struct PresenterState {
  std::string appName;
  bool isKeynote = false;
  bool isPlaying = false;
  std::optional<std::int64_t> slide;
  std::optional<std::int64_t> slideCount;
  std::optional<std::string> notes;
  std::optional<std::string> documentName;
  bool automationDenied = false;
  friend bool operator==(const PresenterState&, const PresenterState&) = default;
};

struct StreamStats {
  StreamCodec codec = StreamCodec::h264;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bitrateKbps = 0;
  std::int64_t targetKbps = 0;
  std::int64_t sentFPS = 0;
  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

// ---------------------------------------------------------------------------
// ClientMessage cases (phone to host), in declaration order.

namespace client {

// As the first alternative of ClientMessage, this is what a default-constructed ClientMessage
// holds. Its version starts at 0, which differs from kProtocolVersion, so an unfilled Hello does
// not pass for a current one.
struct Hello {
  static constexpr std::string_view kCaseName = "hello";
  ChannelRole role = ChannelRole::control;
  std::string deviceName;
  std::int64_t version = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// Carries the same two fields as Scroll; only the struct type, and through it kCaseName, tells the
// two apart, so they cannot be swapped by assigning one to the other.
struct PointerMove {
  static constexpr std::string_view kCaseName = "pointerMove";
  double dx = 0;
  double dy = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
struct PointerTo {
  static constexpr std::string_view kCaseName = "pointerTo";
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerTo&, const PointerTo&) = default;
};
struct Click {
  static constexpr std::string_view kCaseName = "click";
  protocol::MouseButton button = protocol::MouseButton::left;
  std::int64_t count = 1;
  friend bool operator==(const Click&, const Click&) = default;
};
struct MouseButton {
  static constexpr std::string_view kCaseName = "mouseButton";
  // Without the qualifier the name would mean the struct being defined, which cannot contain
  // itself.
  protocol::MouseButton button = protocol::MouseButton::left;
  bool isDown = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct Scroll {
  static constexpr std::string_view kCaseName = "scroll";
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Text {
  static constexpr std::string_view kCaseName = "text";
  std::string text;  // "_0"
  friend bool operator==(const Text&, const Text&) = default;
};
// Wraps KeyPress instead of putting the record into the variant directly, because the visitor
// behind caseName needs a kCaseName on each alternative and the record has none.
struct Key {
  static constexpr std::string_view kCaseName = "key";
  KeyPress keyPress;  // "_0"
  friend bool operator==(const Key&, const Key&) = default;
};
struct Media {
  static constexpr std::string_view kCaseName = "media";
  MediaKey key = MediaKey::playPause;  // "_0"
  friend bool operator==(const Media&, const Media&) = default;
};
struct System {
  static constexpr std::string_view kCaseName = "system";
  SystemAction action = SystemAction::lockScreen;  // "_0"
  friend bool operator==(const System&, const System&) = default;
};
struct RequestApps {
  static constexpr std::string_view kCaseName = "requestApps";
  bool includeInstalled = false;
  friend bool operator==(const RequestApps&, const RequestApps&) = default;
};
struct ActivateApp {
  static constexpr std::string_view kCaseName = "activateApp";
  std::string bundleID;
  friend bool operator==(const ActivateApp&, const ActivateApp&) = default;
};
struct LaunchApp {
  static constexpr std::string_view kCaseName = "launchApp";
  std::string path;
  friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};
struct QuitApp {
  static constexpr std::string_view kCaseName = "quitApp";
  std::string bundleID;
  friend bool operator==(const QuitApp&, const QuitApp&) = default;
};
struct StartStream {
  static constexpr std::string_view kCaseName = "startStream";
  StreamSettings settings;  // "_0"
  friend bool operator==(const StartStream&, const StartStream&) = default;
};
// The id is required here, while StreamSettings::displayID may be left out; this struct has no way
// to say that no display was chosen.
struct SelectDisplay {
  static constexpr std::string_view kCaseName = "selectDisplay";
  std::uint32_t displayID = 0;  // "_0"
  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};
struct SetClipboard {
  static constexpr std::string_view kCaseName = "setClipboard";
  std::string text;  // "_0"
  friend bool operator==(const SetClipboard&, const SetClipboard&) = default;
};
struct SetVolume {
  static constexpr std::string_view kCaseName = "setVolume";
  double volume = 0;  // "_0", 0 to 1
  friend bool operator==(const SetVolume&, const SetVolume&) = default;
};
struct PinchZoom {
  static constexpr std::string_view kCaseName = "pinchZoom";
  double delta = 0;
  friend bool operator==(const PinchZoom&, const PinchZoom&) = default;
};
struct SelectInputSource {
  static constexpr std::string_view kCaseName = "selectInputSource";
  std::string source;  // "_0": a language code from `inputSources`
  friend bool operator==(const SelectInputSource&, const SelectInputSource&) = default;
};
struct RequestSnapshot {
  static constexpr std::string_view kCaseName = "requestSnapshot";
  std::int64_t maxWidth = 0;
  friend bool operator==(const RequestSnapshot&, const RequestSnapshot&) = default;
};
// Width and height start at 1 while x and y start at 0, so a default value is the unit square at
// the origin and not an empty area. Clearing the viewport has a case of its own, ClearViewport.
struct SetViewport {
  static constexpr std::string_view kCaseName = "setViewport";
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
  friend bool operator==(const SetViewport&, const SetViewport&) = default;
};
struct OpenURL {
  static constexpr std::string_view kCaseName = "openURL";
  std::string url;  // "_0"
  friend bool operator==(const OpenURL&, const OpenURL&) = default;
};
struct Presenter {
  static constexpr std::string_view kCaseName = "presenter";
  PresenterCommand command = PresenterCommand::next;  // "_0"
  friend bool operator==(const Presenter&, const Presenter&) = default;
};
struct Laser {
  static constexpr std::string_view kCaseName = "laser";
  double x = 0;
  double y = 0;
  bool visible = false;
  friend bool operator==(const Laser&, const Laser&) = default;
};
struct ListFiles {
  static constexpr std::string_view kCaseName = "listFiles";
  // An empty string is not the same as an absent path: it is a present value and compares unequal
  // to nullopt.
  std::optional<std::string> path;  // absent: the start folder
  friend bool operator==(const ListFiles&, const ListFiles&) = default;
};
// The requester supplies the transferID, and the same id field appears in FileDownloadStart,
// FileDownloadFinish and FileTransferError, so replies can be matched to the request when several
// transfers overlap.
struct RequestFile {
  static constexpr std::string_view kCaseName = "requestFile";
  std::string path;
  base::Uuid transferID;
  friend bool operator==(const RequestFile&, const RequestFile&) = default;
};
// The file data is not part of this message: packets of kind fileChunk carry it. FinishFileUpload
// repeats only the transferID, so a receiver must remember the name and size given here.
struct StartFileUpload {
  static constexpr std::string_view kCaseName = "startFileUpload";
  base::Uuid transferID;
  std::string fileName;
  std::int64_t totalBytes = 0;
  friend bool operator==(const StartFileUpload&, const StartFileUpload&) = default;
};
struct FinishFileUpload {
  static constexpr std::string_view kCaseName = "finishFileUpload";
  base::Uuid transferID;
  friend bool operator==(const FinishFileUpload&, const FinishFileUpload&) = default;
};
// server::FileChunkAck has the same fields and the same wire name. The types are distinct, so a
// decoder has to know the direction of the message before it can pick one.
struct FileChunkAck {
  static constexpr std::string_view kCaseName = "fileChunkAck";
  base::Uuid transferID;
  std::int64_t receivedBytes = 0;
  friend bool operator==(const FileChunkAck&, const FileChunkAck&) = default;
};
struct CancelFileTransfer {
  static constexpr std::string_view kCaseName = "cancelFileTransfer";
  base::Uuid transferID;
  friend bool operator==(const CancelFileTransfer&, const CancelFileTransfer&) = default;
};
struct RevealFileOnMac {
  static constexpr std::string_view kCaseName = "revealFileOnMac";
  std::string path;
  friend bool operator==(const RevealFileOnMac&, const RevealFileOnMac&) = default;
};
// With no fields, two Pings always compare equal; the case name is the whole message.
struct Ping {
  static constexpr std::string_view kCaseName = "ping";
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct RequestClipboard {
  static constexpr std::string_view kCaseName = "requestClipboard";
  friend bool operator==(const RequestClipboard&, const RequestClipboard&) = default;
};
struct RequestSystemStatus {
  static constexpr std::string_view kCaseName = "requestSystemStatus";
  friend bool operator==(const RequestSystemStatus&, const RequestSystemStatus&) = default;
};
struct RequestKeyframe {
  static constexpr std::string_view kCaseName = "requestKeyframe";
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
struct ClearViewport {
  static constexpr std::string_view kCaseName = "clearViewport";
  friend bool operator==(const ClearViewport&, const ClearViewport&) = default;
};

}  // namespace client

using ClientMessage =
    std::variant<client::Hello, client::PointerMove, client::PointerTo, client::Click, client::MouseButton,
                 client::Scroll, client::Text, client::Key, client::Media, client::System, client::RequestApps,
                 client::ActivateApp, client::LaunchApp, client::QuitApp, client::StartStream,
                 client::SelectDisplay, client::SetClipboard, client::SetVolume, client::PinchZoom,
                 client::SelectInputSource, client::RequestSnapshot, client::SetViewport, client::OpenURL,
                 client::Presenter, client::Laser, client::ListFiles, client::RequestFile,
                 client::StartFileUpload, client::FinishFileUpload, client::FileChunkAck,
                 client::CancelFileTransfer, client::RevealFileOnMac, client::Ping, client::RequestClipboard,
                 client::RequestSystemStatus, client::RequestKeyframe, client::ClearViewport>;

// The order of the alternatives decides index() and the default case. The count catches an entry
// added or dropped by mistake; it cannot notice one case listed twice in place of another, so
// compare the names as well.
static_assert(std::variant_size_v<ClientMessage> == 37);

// ---------------------------------------------------------------------------
// ServerMessage cases (host to phone), in declaration order.

namespace server {

struct Welcome {
  static constexpr std::string_view kCaseName = "welcome";
  std::string macName;
  double screenWidth = 0;
  double screenHeight = 0;
  PermissionState permissions;
  std::optional<std::string> macID;
  // isValidRelayKey accepts exactly this optional type and answers false for an absent key as well
  // as for one that does not decode.
  std::optional<std::string> relayKey;
  std::optional<std::string> helperVersion;
  std::optional<std::int64_t> protocolVersion;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Permissions {
  static constexpr std::string_view kCaseName = "permissions";
  PermissionState permissions;  // "_0"
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Apps {
  static constexpr std::string_view kCaseName = "apps";
  std::vector<AppInfo> running;
  // Absent and empty differ: absent says that no list of installed apps is included, empty says
  // that the list has no entries. RequestApps::includeInstalled is the matching switch in the
  // request.
  std::optional<std::vector<AppInfo>> installed;
  friend bool operator==(const Apps&, const Apps&) = default;
};
struct Notice {
  static constexpr std::string_view kCaseName = "notice";
  std::string text;  // "_0"
  friend bool operator==(const Notice&, const Notice&) = default;
};
struct Displays {
  static constexpr std::string_view kCaseName = "displays";
  std::vector<DisplayInfo> displays;  // "_0"
  // Nothing here guarantees that activeID occurs in displays, and an unfilled message says 0; look
  // the id up and handle a miss.
  std::uint32_t activeID = 0;
  friend bool operator==(const Displays&, const Displays&) = default;
};
struct Clipboard {
  static constexpr std::string_view kCaseName = "clipboard";
  std::string text;  // "_0"; "" when the clipboard holds no text
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct SystemStatus {
  static constexpr std::string_view kCaseName = "systemStatus";
  double volume = 0;
  bool isMuted = false;
  friend bool operator==(const SystemStatus&, const SystemStatus&) = default;
};
struct Cursor {
  static constexpr std::string_view kCaseName = "cursor";
  double x = 0;
  double y = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct InputSources {
  static constexpr std::string_view kCaseName = "inputSources";
  std::vector<std::string> sources;  // "_0"
  std::optional<std::string> active;
  friend bool operator==(const InputSources&, const InputSources&) = default;
};
struct Snapshot {
  static constexpr std::string_view kCaseName = "snapshot";
  base::Bytes jpeg;  // "_0"
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct FrontApp {
  static constexpr std::string_view kCaseName = "frontApp";
  FrontAppInfo info;  // "_0"
  friend bool operator==(const FrontApp&, const FrontApp&) = default;
};
struct PresenterState {
  static constexpr std::string_view kCaseName = "presenterState";
  // Unqualified, PresenterState would be the enclosing struct here, and a struct cannot hold
  // itself by value.
  protocol::PresenterState state;  // "_0"
  friend bool operator==(const PresenterState&, const PresenterState&) = default;
};
struct TextFocus {
  static constexpr std::string_view kCaseName = "textFocus";
  TextFocusInfo info;  // "_0"
  friend bool operator==(const TextFocus&, const TextFocus&) = default;
};
struct StreamStats {
  static constexpr std::string_view kCaseName = "streamStats";
  protocol::StreamStats stats;  // "_0"
  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};
struct FileList {
  static constexpr std::string_view kCaseName = "fileList";
  std::string path;
  std::string displayName;
  std::optional<std::string> parentPath;
  std::vector<RemoteFileItem> items;
  std::vector<RemoteFileItem> roots;
  friend bool operator==(const FileList&, const FileList&) = default;
};
struct FileDownloadStart {
  static constexpr std::string_view kCaseName = "fileDownloadStart";
  base::Uuid transferID;
  std::string fileName;
  std::int64_t totalBytes = 0;
  friend bool operator==(const FileDownloadStart&, const FileDownloadStart&) = default;
};
struct FileDownloadFinish {
  static constexpr std::string_view kCaseName = "fileDownloadFinish";
  base::Uuid transferID;
  friend bool operator==(const FileDownloadFinish&, const FileDownloadFinish&) = default;
};
struct FileUploadComplete {
  static constexpr std::string_view kCaseName = "fileUploadComplete";
  base::Uuid transferID;
  std::string savedPath;
  std::string fileName;
  friend bool operator==(const FileUploadComplete&, const FileUploadComplete&) = default;
};
struct FileChunkAck {
  static constexpr std::string_view kCaseName = "fileChunkAck";
  base::Uuid transferID;
  std::int64_t receivedBytes = 0;
  friend bool operator==(const FileChunkAck&, const FileChunkAck&) = default;
};
struct FileTransferError {
  static constexpr std::string_view kCaseName = "fileTransferError";
  // Test the optional before using it to look up a transfer: an error without an id belongs to
  // none.
  std::optional<base::Uuid> transferID;  // absent for a listing error
  std::string message;
  friend bool operator==(const FileTransferError&, const FileTransferError&) = default;
};
struct Pong {
  static constexpr std::string_view kCaseName = "pong";
  friend bool operator==(const Pong&, const Pong&) = default;
};

}  // namespace server

using ServerMessage =
    std::variant<server::Welcome, server::Permissions, server::Apps, server::Notice, server::Displays,
                 server::Clipboard, server::SystemStatus, server::Cursor, server::InputSources, server::Snapshot,
                 server::FrontApp, server::PresenterState, server::TextFocus, server::StreamStats,
                 server::FileList, server::FileDownloadStart, server::FileDownloadFinish,
                 server::FileUploadComplete, server::FileChunkAck, server::FileTransferError, server::Pong>;

// A default-constructed ServerMessage is a Welcome. Inserting a case anywhere but at the end
// changes index() for the cases after it, which matters to code that stores or switches on the
// index.
static_assert(std::variant_size_v<ServerMessage> == 21);

// The wire case name of the message ("pointerMove", "welcome", ...).
std::string_view caseName(const ClientMessage& message);
// The two overloads differ only in the variant they take. The returned view points at a constant
// with static lifetime, so it outlives the message.
std::string_view caseName(const ServerMessage& message);

}  // namespace corvane::protocol
