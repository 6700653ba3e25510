/*
 * Builds two fixed lists of protocol messages, one per direction, from literal values. Many values
 * sit at an edge of their type or format: largest unsigned numbers, negative and tiny fractions,
 * empty text and lists, and absent optionals. Messages that carry a transfer ID share the one
 * constant UUID, so results are the same on each run. Nothing is kept between calls; each call
 * builds its list anew.
 */
#include "protocol/sample_messages.hpp"

namespace corvane::protocol::testing {

// The parse result is dereferenced without a check, so the literal has to stay a well-formed UUID.
base::Uuid sampleUuid() { return *base::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"); }

std::vector<ClientMessage> sampleClientMessages() {
  const base::Uuid id = sampleUuid();
  // Sets all eight stream fields; the 1280-pixel StartStream below leaves the last five empty, so
  // the two cover both ends.
  StreamSettings full{1920, 60, 0.75, 69733378u, StreamCodec::hevc, 12000, true, 128};
  // Several values expose a lossy conversion. 9007199254740993 is 2^53 + 1, which a double would
  // round to 9007199254740992, and 4294967295 is the largest 32-bit unsigned value. The texts mix
  // quotes, a backslash, a tab, a control character and a four-byte UTF-8 character, and the
  // acknowledgement of -1 needs a signed field.
  return {
      client::Hello{ChannelRole::video, "Ana’s iPhone \"15\"", 4},
      client::PointerMove{12.5, -3},
      client::PointerTo{0.25, 0.999999},
      client::Click{MouseButton::right, 2},
      client::MouseButton{MouseButton::left, true},
      client::Scroll{-0.1, 1e-7},
      client::Text{"Hello\n\t\\ \"world\" \xF0\x9F\x98\x80 \x01"},
      client::Key{KeyPress{36, {Modifier::command, Modifier::shift, Modifier::option, Modifier::control}}},
      client::Key{KeyPress{65535, {}}},
      client::Media{MediaKey::brightnessDown},
      client::System{SystemAction::wakeDisplay},
      client::RequestApps{true},
      client::ActivateApp{"com.example.editor"},
      client::LaunchApp{"/Applications/Editor.app"},
      client::QuitApp{"com.example.editor"},
      client::StartStream{StreamSettings{1280, 30, 0.7, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt}},
      client::StartStream{full},
      client::SelectDisplay{4294967295u},
      client::SetClipboard{""},
      client::SetVolume{0.3},
      client::PinchZoom{-0.05},
      client::SelectInputSource{"de"},
      client::RequestSnapshot{800},
      client::SetViewport{0.1, 0.2, 0.5, 0.25},
      client::OpenURL{"https://example.com/a?b=c&d=e"},
      client::Presenter{PresenterCommand::refresh},
      client::Laser{0.5, 0.5, true},
      client::ListFiles{std::nullopt},
      client::ListFiles{"/home/user/Documents"},
      client::RequestFile{"/home/user/a.txt", id},
      client::StartFileUpload{id, "photo.jpg", 9007199254740993},
      client::FinishFileUpload{id},
      client::FileChunkAck{id, -1},
      client::CancelFileTransfer{id},
      client::RevealFileOnMac{"/home/user/b.txt"},
      client::Ping{},
      client::RequestClipboard{},
      client::RequestSystemStatus{},
      client::RequestKeyframe{},
      client::ClearViewport{},
  };
}

std::vector<ServerMessage> sampleServerMessages() {
  const base::Uuid id = sampleUuid();
  // Both optional fields are empty here and filled in the next value, so the app lists carry both
  // forms.
  AppInfo bare{"Finder", std::nullopt, "/System/Finder.app", std::nullopt, true, false};
  // The icon bytes include 0 and 255, so they have to be carried by length and not as
  // null-terminated text.
  AppInfo full{"Editor", "com.example.editor", "/Applications/Editor.app", base::Bytes{0x89, 'P', 'N', 'G', 0, 255},
               false, true};
  // The size does not fit in 32 bits, and the half second in the date is lost if times are cut to
  // whole seconds. One half is exact in binary, so an equality test on it is fair.
  RemoteFileItem dated{"a.txt", "/home/user/a.txt", false, 1234567890123,
                       base::Date::fromReferenceSeconds(700000000.5), false};
  RemoteFileItem undated{"Pictures", "/home/user/Pictures", true, 0, std::nullopt, true};
  TextFocusInfo focusFull{true, 0.1, 0.2, 0.01, 0.02, 7, 0, 0, 1, 1};
  // Absent and empty are different values and both occur: the second list of Apps is missing once,
  // filled once and present but empty once. Snapshot likewise appears with bytes and with none,
  // and one display has an empty name, a fractional width and a very large height.
  return {
      server::Welcome{"Mac", 1512, 982, {true, false}, std::nullopt, std::nullopt, "1.0", 4},
      server::Welcome{"Studio", 2560.5, 1440, {false, true}, "ABCDEFGHJKMNPQRS",
                      "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA", std::nullopt, std::nullopt},
      server::Permissions{{true, true}},
      server::Apps{{bare, full}, std::nullopt},
      server::Apps{{}, std::vector<AppInfo>{full}},
      server::Apps{{bare}, std::vector<AppInfo>{}},
      server::Notice{"Screen Recording permission is required."},
      server::Displays{{DisplayInfo{1, "Main Display", 1512, 982, true}, DisplayInfo{4294967295u, "", 0.5, 1e6, false}},
                       4294967295u},
      server::Clipboard{""},
      server::SystemStatus{0.625, true},
      server::Cursor{0, 1},
      server::InputSources{{"en", "de"}, "de"},
      server::InputSources{{}, std::nullopt},
      server::Snapshot{base::Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}},
      server::Snapshot{base::Bytes{}},
      server::FrontApp{FrontAppInfo{"Terminal", "com.example.terminal"}},
      server::FrontApp{FrontAppInfo{"Unnamed", std::nullopt}},
      server::PresenterState{protocol::PresenterState{"Keynote", true, true, 3, 12, "Notes\nline", "Deck", false}},
      server::PresenterState{protocol::PresenterState{"Finder", false, false, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, true}},
      server::TextFocus{focusFull},
      server::TextFocus{TextFocusInfo{}},
      server::StreamStats{protocol::StreamStats{StreamCodec::jpeg, 1280, 800, 4500, 6000, 30}},
      server::FileList{"/home/user", "Home", std::nullopt, {dated, undated}, {undated}},
      server::FileList{"/home/user/Pictures", "Pictures", "/home/user", {}, {}},
      server::FileDownloadStart{id, "a.txt", 1 << 20},
      server::FileDownloadFinish{id},
      server::FileUploadComplete{id, "/home/user/Downloads/photo.jpg", "photo.jpg"},
      server::FileChunkAck{id, 65536},
      server::FileTransferError{id, "The file could not be read."},
      server::FileTransferError{std::nullopt, "That folder isn't accessible."},
      server::Pong{},
  };
}

}  // namespace corvane::protocol::testing
