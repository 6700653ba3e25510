/*
 * Pins down the JSON form of client and server messages by running the codec in both directions.
 * Worked examples fix the exact bytes, sample messages carry every variant alternative through
 * encode and decode, and a table of hand-written inputs shows which JSON the client decoder
 * accepts and which error text it gives otherwise. Encoding yields a string or nothing, while
 * decoding yields a message or a non-empty `error`. Tests therefore check a result with
 * ASSERT_TRUE before they look inside it wherever later lines depend on it. The last tests cover
 * malformed, deeply nested and very large input, then the same rules on the server side.
 */
#include "protocol/json_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "protocol/sample_messages.hpp"

namespace corvane::protocol {
namespace {

using testing::sampleClientMessages;
using testing::sampleServerMessages;
using testing::sampleUuid;

// --- Worked examples: exact bytes in both directions ------------------------

struct ClientExample {
  ClientMessage message;
  // Must match the encoder's output exactly, so it has no whitespace and its keys stand in the
  // order the encoder writes them. The same text is then fed to the decoder and labels any
  // failure.
  std::string json;
};

TEST(JsonCodecTest, ClientExamplesEncodeByteForByteAndDecodeBack) {
  // Some rows fix details that a plain round trip would miss. The double -3 is written as `-3`
  // with no fraction, and the five empty optionals of StartStream leave no key behind rather than
  // a null. Modifiers come out as an array in the order given, command before shift.
  const ClientExample examples[] = {
      {client::PointerMove{12.5, -3}, R"({"pointerMove":{"dx":12.5,"dy":-3}})"},
      {client::Text{"Hello"}, R"({"text":{"_0":"Hello"}})"},
      {client::Key{{36, {Modifier::command, Modifier::shift}}},
       R"({"key":{"_0":{"keyCode":36,"modifiers":["command","shift"]}}})"},
      {client::System{SystemAction::missionControl}, R"({"system":{"_0":"missionControl"}})"},
      {client::RequestClipboard{}, R"({"requestClipboard":{}})"},
      {client::StartStream{{1920, 30, 0.7, std::nullopt, StreamCodec::h264, std::nullopt, std::nullopt, std::nullopt}},
       R"({"startStream":{"_0":{"maxWidth":1920,"fps":30,"quality":0.7,"codec":"h264"}}})"},
      {client::ListFiles{}, R"({"listFiles":{}})"},
      {client::Hello{ChannelRole::control, "iPhone", 4},
       R"({"hello":{"role":"control","deviceName":"iPhone","version":4}})"},
      {client::FileChunkAck{sampleUuid(), 1048576},
       R"({"fileChunkAck":{"transferID":"0F8FAD5B-D9CB-469F-A165-70867728950E","receivedBytes":1048576}})"},
  };
  for (const auto& example : examples) {
    SCOPED_TRACE(example.json);
    EXPECT_EQ(encodeClientMessage(example.message), example.json);
    const auto decoded = decodeClientMessage(example.json);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(*decoded, example.message);
  }
}

struct ServerExample {
  ServerMessage message;
  std::string json;
};

TEST(JsonCodecTest, ServerExamplesEncodeByteForByteAndDecodeBack) {
  // The four icon bytes 89 50 4E 47 travel as base64. The first three become `iVBO` and the single
  // one left over becomes `Rw==`, which gives the `iVBORw==` expected below.
  AppInfo app{"Editor", "com.example.editor", "/Applications/Editor.app", base::Bytes{0x89, 'P', 'N', 'G'}, true,
              false};
  // The date is built from seconds since the 2001 reference point, and the expected JSON holds the
  // same number, 700000000.5. The wire value is therefore neither a 1970 timestamp nor a formatted
  // string, and the half second must survive.
  RemoteFileItem item{"a.txt", "/home/a.txt", false, 12, base::Date::fromReferenceSeconds(700000000.5), false};
  // Unlabelled values sit under `_0`, also when named keys follow, as in Displays with `activeID`
  // and InputSources with `active`. Nested structures become nested objects, so the two permission
  // flags of Welcome end up inside `permissions`.
  const ServerExample examples[] = {
      {server::Displays{{DisplayInfo{1, "Main Display", 1512, 982, true}}, 1},
       R"({"displays":{"_0":[{"id":1,"name":"Main Display","width":1512,"height":982,"isMain":true}],"activeID":1}})"},
      {server::FileTransferError{std::nullopt, "That folder isn't accessible."},
       R"({"fileTransferError":{"message":"That folder isn't accessible."}})"},
      {server::Welcome{"Mac", 1512, 982, {true, true}, std::nullopt, std::nullopt, "1.0", 4},
       R"({"welcome":{"macName":"Mac","screenWidth":1512,"screenHeight":982,)"
       R"("permissions":{"accessibility":true,"screenRecording":true},"helperVersion":"1.0","protocolVersion":4}})"},
      // An absent `installed` list is left out; an empty one is written as [].
      {server::Apps{{app}, std::nullopt},
       R"({"apps":{"running":[{"name":"Editor","bundleID":"com.example.editor",)"
       R"("path":"/Applications/Editor.app","icon":"iVBORw==","isRunning":true,"isActive":false}]}})"},
      {server::Apps{{}, std::vector<AppInfo>{}}, R"({"apps":{"running":[],"installed":[]}})"},
      {server::Snapshot{base::Bytes{0xFF, 0xD8, 0xFF}}, R"({"snapshot":{"_0":"/9j/"}})"},
      {server::FileList{"/home", "Home", std::nullopt, {item}, {}},
       R"({"fileList":{"path":"/home","displayName":"Home","items":[{"name":"a.txt","path":"/home/a.txt",)"
       R"("isDirectory":false,"size":12,"modifiedAt":700000000.5,"isPackage":false}],"roots":[]}})"},
      {server::InputSources{{"en", "de"}, "en"}, R"({"inputSources":{"_0":["en","de"],"active":"en"}})"},
      {server::StreamStats{{StreamCodec::hevc, 1280, 800, 4000, 5000, 29}},
       R"({"streamStats":{"_0":{"codec":"hevc","width":1280,"height":800,"bitrateKbps":4000,"targetKbps":5000,)"
       R"("sentFPS":29}}})"},
      {server::Pong{}, R"({"pong":{}})"},
  };
  for (const auto& example : examples) {
    SCOPED_TRACE(example.json);
    EXPECT_EQ(encodeServerMessage(example.message), example.json);
    const auto decoded = decodeServerMessage(example.json);
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(*decoded, example.message);
  }
}

// --- Round trips of every case ----------------------------------------------

TEST(JsonCodecTest, EveryClientCaseRoundTrips) {
  // Holds the variant index of each sample seen. As a set it counts an alternative once, however
  // many samples exercise it.
  std::set<std::size_t> covered;
  for (const auto& message : sampleClientMessages()) {
    covered.insert(message.index());
    const auto json = encodeClientMessage(message);
    // A sample that cannot be encoded ends the test, with its case name in the output since there
    // is no JSON to show yet.
    ASSERT_TRUE(json) << caseName(message);
    const auto decoded = decodeClientMessage(*json);
    ASSERT_TRUE(decoded) << *json << ": " << decoded.error;
    EXPECT_EQ(*decoded, message) << *json;
    EXPECT_EQ(caseName(*decoded), caseName(message));
  }
  // Fails when an alternative is added to ClientMessage without a matching sample, so the round
  // trip above can't silently skip a new case.
  EXPECT_EQ(covered.size(), std::variant_size_v<ClientMessage>);
}

TEST(JsonCodecTest, EveryServerCaseRoundTrips) {
  std::set<std::size_t> covered;
  for (const auto& message : sampleServerMessages()) {
    covered.insert(message.index());
    const auto json = encodeServerMessage(message);
    ASSERT_TRUE(json) << caseName(message);
    const auto decoded = decodeServerMessage(*json);
    ASSERT_TRUE(decoded) << *json << ": " << decoded.error;
    EXPECT_EQ(*decoded, message) << *json;
  }
  // Holds the server samples to the same completeness: there must be as many distinct indexes as
  // ServerMessage has alternatives.
  EXPECT_EQ(covered.size(), std::variant_size_v<ServerMessage>);
}

// Maps each value to its raw string and back. If two values shared a raw string, the lookup could
// return only one of them and the comparison would fail for the other. Only values listed by
// `allCases` are visited, so that list has to be complete for the check to mean anything.
template <typename E>
void expectEveryRawValueRoundTrips(std::string_view enumName) {
  for (const E value : allCases<E>()) {
    const std::string_view raw = rawValue(value);
    // The views are copied into strings because the pieces are joined with `+`. A failure then
    // names the enumeration and the value, for example `StreamCodec.h264`.
    SCOPED_TRACE(std::string(enumName) + "." + std::string(raw));
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(fromRawValue<E>(raw), value);
  }
}

TEST(JsonCodecTest, EveryEnumerationCaseRoundTripsThroughItsRawValue) {
  // Enumerations are listed by hand, so a new one is covered only once it gets a line here.
  expectEveryRawValueRoundTrips<ChannelRole>("ChannelRole");
  expectEveryRawValueRoundTrips<MouseButton>("MouseButton");
  expectEveryRawValueRoundTrips<Modifier>("Modifier");
  expectEveryRawValueRoundTrips<MediaKey>("MediaKey");
  expectEveryRawValueRoundTrips<SystemAction>("SystemAction");
  expectEveryRawValueRoundTrips<StreamCodec>("StreamCodec");
  expectEveryRawValueRoundTrips<PresenterCommand>("PresenterCommand");

  // And through whole messages, so the codec's use of the tables is covered.
  for (const auto action : allCases<SystemAction>()) {
    const ClientMessage message = client::System{action};
    EXPECT_EQ(*decodeClientMessage(*encodeClientMessage(message)), message);
  }
  for (const auto key : allCases<MediaKey>()) {
    const ClientMessage message = client::Media{key};
    EXPECT_EQ(*decodeClientMessage(*encodeClientMessage(message)), message);
  }
  for (const auto command : allCases<PresenterCommand>()) {
    const ClientMessage message = client::Presenter{command};
    EXPECT_EQ(*decodeClientMessage(*encodeClientMessage(message)), message);
  }
}

TEST(JsonCodecTest, DoublesRoundTripExactly) {
  // Picked for the places where number formatting tends to lose bits: negative zero, values with
  // no exact binary form such as 0.1, and the largest, smallest normal and subnormal magnitudes.
  // 9007199254740992 is 2^53, above which neighbouring doubles are 2 apart, so the next entry ends
  // in 994.
  const double values[] = {0.1,
                           -0.0,
                           1e-7,
                           123456.789,
                           1e15 + 0.5,
                           9007199254740992.0,
                           9007199254740994.0,
                           1e300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           -2.5e-310};
  for (const double value : values) {
    // Each value also goes out with its sign flipped in the second field, so both signs pass
    // through the encoder, though only `dx` is compared below.
    const ClientMessage message = client::PointerMove{value, -value};
    const auto json = encodeClientMessage(message);
    ASSERT_TRUE(json) << value;
    const auto decoded = decodeClientMessage(*json);
    ASSERT_TRUE(decoded) << *json << ": " << decoded.error;
    const auto& move = std::get<client::PointerMove>(*decoded);
    // Compares bit patterns because `==` treats -0.0 and 0.0 as equal and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(move.dx), std::bit_cast<std::uint64_t>(value)) << *json;
  }
}

// --- Encoding failures ----------------------------------------------------------

TEST(JsonCodecTest, NonFiniteDoubleAnywhereFailsTheWholeMessage) {
  // JSON has no notation for NaN or infinity, so the encoder has to return nothing instead of a
  // partial or altered message. The cases below place such a value in ever deeper positions.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeServerMessage(server::Cursor{nan, 0.5}));
  EXPECT_FALSE(encodeServerMessage(server::SystemStatus{-inf, false}));
  // The first display is fine and the infinite width is in the second, so checking only the first
  // element of a list would not be enough.
  EXPECT_FALSE(encodeServerMessage(server::Displays{{DisplayInfo{1, "A", 1, 1, true}, DisplayInfo{2, "B", inf, 1, false}}, 1}));
  TextFocusInfo focus;
  focus.editing = true;
  focus.windowHeight = nan;  // the very last optional field
  EXPECT_FALSE(encodeServerMessage(server::TextFocus{focus}));
  // Here the bad number hides in an optional date, inside an item of the `roots` list, while
  // `items` stays empty.
  RemoteFileItem item{"a", "/a", false, 0, base::Date{nan}, false};
  EXPECT_FALSE(encodeServerMessage(server::FileList{"/", "Root", std::nullopt, {}, {item}}));
  EXPECT_FALSE(encodeClientMessage(client::SetVolume{nan}));
}

TEST(JsonCodecTest, UuidsAreWrittenUpperCaseAndReadInEitherCase) {
  const auto decoded = decodeClientMessage(R"({"cancelFileTransfer":{"transferID":"0f8fad5b-d9cb-469f-a165-70867728950e"}})");
  ASSERT_TRUE(decoded) << decoded.error;
  // Comparing with the sample UUID shows that the letter case of the input is not kept: lower-case
  // text gives the same value, which is written in upper case again below.
  EXPECT_EQ(*decoded, ClientMessage{client::CancelFileTransfer{sampleUuid()}});
  EXPECT_EQ(encodeServerMessage(server::FileDownloadFinish{sampleUuid()}),
            R"({"fileDownloadFinish":{"transferID":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})");
}

TEST(JsonCodecTest, StringsAreEscapedAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(encodeServerMessage(server::Notice{"a\"b\\c\nd\x01\x7F/é"}),
            "{\"notice\":{\"_0\":\"a\\\"b\\\\c\\nd\\u0001\x7F/é\"}}");
  // A file name that is not UTF-8 must still produce JSON the phone can read.
  const auto json = encodeServerMessage(server::Notice{"bad\xFF\xC3(name\xE2\x82"});
  ASSERT_TRUE(json);
  // Each offending byte gets its own U+FFFD, written EF BF BD. FF and the C3 without a
  // continuation byte give two, and the cut-off pair E2 82 gives two more, not one for the whole
  // sequence. The parenthesis after C3 is kept.
  EXPECT_EQ(*json, "{\"notice\":{\"_0\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD(name\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
  // The decoder refuses invalid UTF-8, so this passes only if the replacement left well-formed
  // text.
  EXPECT_TRUE(decodeServerMessage(*json));
}

// --- Decoding: the envelope and scalar rules --------------------------------------

struct DecodeCase {
  // Becomes the last part of the test's name, so it must be unique within the table and use only
  // characters that GoogleTest accepts there, such as letters and digits.
  const char* name;
  std::string json;
  std::optional<ClientMessage> expected;  // nullopt: must fail
  // A fragment to look for in the error, not the whole text. It is read only when `expected` is
  // empty, so rows that should succeed leave it out. An empty fragment would match any error.
  std::string errorContains = {};
};

// The case's name, in test listings and failure messages.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class ClientDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Runs once per table row. The presence of `expected` picks the branch: a success must give the
// equal message and leave `error` empty, while a failure must give no message and an error
// containing the fragment.
TEST_P(ClientDecodeTest, DecodesOrFailsAsExpected) {
  const DecodeCase& c = GetParam();
  const auto result = decodeClientMessage(c.json);
  if (c.expected) {
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(*result, *c.expected);
    EXPECT_TRUE(result.error.empty());
  } else {
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.error.empty());
    EXPECT_NE(result.error.find(c.errorContains), std::string::npos) << result.error;
  }
}

// Shared by the table, which searches for it inside the error, and by the server test at the end,
// which requires the error to equal it.
const std::string kKeyCount(kInvalidKeyCountError);

// Envelope rows require exactly one known case key. `{"ping":{},"version":1}` decodes because
// unknown keys don't count, while two known keys, or none, give the key-count error. Repeating the
// same key counts once and the last value wins. Field errors start with the path to the value, so
// a bad second modifier is reported at `key._0.modifiers[1]`.
std::vector<DecodeCase> decodeCases() {
  const auto uuid = sampleUuid();
  // Number rows sit on both sides of each limit: 4294967295 fits a 32-bit field and 4294967296
  // does not, and 9.3e18 is refused because the signed 64-bit maximum is about 9.22e18. Integers
  // are judged by value, not spelling, so 8e2 reads as 800 but 4.5 fails. UTF-8 is checked across
  // the whole input, so a bad byte fails the message even in a key that would otherwise be
  // ignored.
  return {
      // Envelope.
      {"UnknownKeyIgnored", R"({"ping":{},"version":1})", client::Ping{}},
      {"UnknownKeyFirst", R"({"zzz":[1,2,{"a":null}],"requestKeyframe":{}})", client::RequestKeyframe{}},
      {"TwoCaseKeys", R"({"ping":{},"requestClipboard":{}})", std::nullopt, kKeyCount},
      {"NoKeys", R"({})", std::nullopt, kKeyCount},
      {"OnlyUnknownKey", R"({"pingg":{}})", std::nullopt, kKeyCount},
      {"CaseNameIsCaseSensitive", R"({"Ping":{}})", std::nullopt, kKeyCount},
      {"RepeatedCaseKeyLastWins", R"({"text":{"_0":"a"},"text":{"_0":"b"}})", client::Text{"b"}},
      {"PayloadNull", R"({"ping":null})", std::nullopt, "ping: expected an object"},
      {"PayloadTrue", R"({"ping":true})", std::nullopt, "expected an object"},
      {"PayloadArray", R"({"ping":[]})", std::nullopt, "expected an object"},
      {"PayloadExtraKeysIgnored", R"({"ping":{"x":1}})", client::Ping{}},
      {"TopLevelArray", R"([{"ping":{}}])", std::nullopt, "Expected a JSON object."},
      {"TopLevelString", R"("ping")", std::nullopt, "Expected a JSON object."},
      {"WhitespaceAnywhere", " {\n\"pointerMove\" : { \"dy\" : 2 ,\t\"dx\":1 } }\r\n", client::PointerMove{1, 2}},
      // Required and optional fields.
      {"HelloWithoutVersion", R"({"hello":{"role":"control","deviceName":"iPhone"}})", std::nullopt,
       "hello.version: missing required value"},
      {"HelloWithVersion", R"({"hello":{"role":"control","deviceName":"iPhone","version":4}})",
       client::Hello{ChannelRole::control, "iPhone", 4}},
      {"RequiredNull", R"({"hello":{"role":"control","deviceName":null,"version":4}})", std::nullopt,
       "hello.deviceName: null"},
      {"OptionalNull", R"({"listFiles":{"path":null}})", client::ListFiles{}},
      {"OptionalMissing", R"({"listFiles":{}})", client::ListFiles{}},
      {"OptionalWrongType", R"({"listFiles":{"path":5}})", std::nullopt, "listFiles.path: expected a string"},
      {"ModifiersRequired", R"({"key":{"_0":{"keyCode":36}}})", std::nullopt, "key._0.modifiers: missing"},
      {"ModifiersEmpty", R"({"key":{"_0":{"keyCode":36,"modifiers":[]}}})", client::Key{{36, {}}}},
      {"ModifierUnknown", R"({"key":{"_0":{"keyCode":36,"modifiers":["shift","hyper"]}}})", std::nullopt,
       "key._0.modifiers[1]: unknown raw value"},
      {"StreamSettingsNullOptionals",
       R"({"startStream":{"_0":{"maxWidth":1,"fps":2,"quality":1,"displayID":null,"codec":null}}})",
       client::StartStream{{1, 2, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      // Raw values.
      {"MediaRawValue", R"({"media":{"_0":"playPause"}})", client::Media{MediaKey::playPause}},
      {"MediaRawValueFirstLetterCase", R"({"media":{"_0":"PlayPause"}})", std::nullopt, "unknown raw value"},
      {"RoleUnknown", R"({"hello":{"role":"audio","deviceName":"x","version":4}})", std::nullopt, "hello.role"},
      {"EnumFromNumber", R"({"system":{"_0":3}})", std::nullopt, "expected a string"},
      // Types.
      {"BoolFromNumber", R"({"mouseButton":{"button":"left","isDown":1}})", std::nullopt, "expected a bool"},
      {"StringFromNumber", R"({"text":{"_0":42}})", std::nullopt, "text._0: expected a string"},
      {"DoubleFromString", R"({"pointerMove":{"dx":"1","dy":0}})", std::nullopt, "expected a number"},
      {"DoubleFromInteger", R"({"setVolume":{"_0":1}})", client::SetVolume{1.0}},
      {"DoubleExponent", R"({"pinchZoom":{"delta":-2.5E-3}})", client::PinchZoom{-0.0025}},
      {"DoubleOverflow", R"({"pinchZoom":{"delta":1e400}})", std::nullopt, "number out of range"},
      {"NegativeZeroDouble", R"({"pinchZoom":{"delta":-0}})", client::PinchZoom{-0.0}},
      // Integers: the phone's platform decoder reads an integral number with a
      // fraction or exponent as an integer and refuses a fractional one.
      {"IntegerFromIntegralFraction", R"({"click":{"button":"left","count":4.0}})",
       client::Click{MouseButton::left, 4}},
      {"IntegerFromExponent", R"({"requestSnapshot":{"maxWidth":8e2}})", client::RequestSnapshot{800}},
      {"IntegerFromFraction", R"({"click":{"button":"left","count":4.5}})", std::nullopt, "click.count"},
      {"IntegerNegativeZero", R"({"requestSnapshot":{"maxWidth":-0}})", client::RequestSnapshot{0}},
      {"Int64Max", R"({"fileChunkAck":{"transferID":"0F8FAD5B-D9CB-469F-A165-70867728950E","receivedBytes":9223372036854775807}})",
       client::FileChunkAck{uuid, std::numeric_limits<std::int64_t>::max()}},
      {"Int64Min", R"({"fileChunkAck":{"transferID":"0F8FAD5B-D9CB-469F-A165-70867728950E","receivedBytes":-9223372036854775808}})",
       client::FileChunkAck{uuid, std::numeric_limits<std::int64_t>::min()}},
      {"Int64Overflow", R"({"fileChunkAck":{"transferID":"0F8FAD5B-D9CB-469F-A165-70867728950E","receivedBytes":9223372036854775808}})",
       std::nullopt, "fileChunkAck.receivedBytes"},
      {"Int64OverflowAsDouble", R"({"requestSnapshot":{"maxWidth":9.3e18}})", std::nullopt, "requestSnapshot.maxWidth"},
      {"IntegerHuge", R"({"requestSnapshot":{"maxWidth":1e400}})", std::nullopt, "requestSnapshot.maxWidth"},
      {"IntegerManyDigits", "{\"requestSnapshot\":{\"maxWidth\":" + std::string(5000, '9') + "}}", std::nullopt,
       "requestSnapshot.maxWidth"},
      {"U32Max", R"({"selectDisplay":{"_0":4294967295}})", client::SelectDisplay{4294967295u}},
      {"U32Overflow", R"({"selectDisplay":{"_0":4294967296}})", std::nullopt, "selectDisplay._0: number out of range"},
      {"U32Negative", R"({"selectDisplay":{"_0":-1}})", std::nullopt, "number out of range"},
      {"U16Max", R"({"key":{"_0":{"keyCode":65535,"modifiers":[]}}})", client::Key{{65535, {}}}},
      {"U16Overflow", R"({"key":{"_0":{"keyCode":65536,"modifiers":[]}}})", std::nullopt, "key._0.keyCode"},
      // UUIDs.
      {"UuidLowerCase", R"({"finishFileUpload":{"transferID":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       client::FinishFileUpload{uuid}},
      {"UuidWithoutHyphens", R"({"finishFileUpload":{"transferID":"0F8FAD5BD9CB469FA16570867728950E"}})", std::nullopt,
       "invalid UUID"},
      {"UuidBraced", R"({"finishFileUpload":{"transferID":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"}})", std::nullopt,
       "invalid UUID"},
      // Strings.
      {"EscapedString", R"({"text":{"_0":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}})",
       client::Text{"a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"}},
      {"NulInString", R"({"text":{"_0":"a\u0000b"}})", client::Text{std::string("a\0b", 3)}},
      {"LoneHighSurrogate", R"({"text":{"_0":"\ud83d"}})", std::nullopt, "Malformed JSON"},
      {"LoneLowSurrogate", R"({"text":{"_0":"\ude00x"}})", std::nullopt, "Malformed JSON"},
      {"InvalidUtf8", "{\"text\":{\"_0\":\"\xC3\x28\"}}", std::nullopt, "Invalid UTF-8"},
      {"OverlongUtf8", "{\"text\":{\"_0\":\"\xC0\xAF\"}}", std::nullopt, "Invalid UTF-8"},
      {"EncodedSurrogateUtf8", "{\"text\":{\"_0\":\"\xED\xA0\x80\"}}", std::nullopt, "Invalid UTF-8"},
      {"InvalidUtf8InIgnoredKey", "{\"ping\":{},\"\xFF\":1}", std::nullopt, "Invalid UTF-8"},
      {"RawControlCharacter", "{\"text\":{\"_0\":\"a\nb\"}}", std::nullopt, "control character"},
  };
}

// Without the naming function the rows would be listed by index. With it a row appears as
// `Table/ClientDecodeTest.DecodesOrFailsAsExpected/PayloadNull` and can be selected by that name.
INSTANTIATE_TEST_SUITE_P(Table, ClientDecodeTest, ::testing::ValuesIn(decodeCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// --- Robustness against hostile input ---------------------------------------------

TEST(JsonCodecTest, MalformedInputFailsCleanly) {
  // Many entries put the mistake under the unknown key `a` of a `ping` payload. Such a key is
  // ignored when its value is valid, so these fail on syntax alone and show that skipped values
  // are still parsed strictly. The entry with an explicit length of 12 holds 11 characters of
  // valid JSON plus a NUL, which a plain C string would drop. A leading byte order mark is refused
  // too.
  const std::string inputs[] = {
      "",
      " ",
      "{",
      "}",
      "{\"ping\":{}",
      "{\"ping\":{}}}",
      "{\"ping\":{}} x",
      "{\"ping\" {}}",
      "{\"ping\":{},}",
      "{'ping':{}}",
      "{ping:{}}",
      "{\"ping\":{\"a\":01}}",
      "{\"ping\":{\"a\":1.}}",
      "{\"ping\":{\"a\":.5}}",
      "{\"ping\":{\"a\":+1}}",
      "{\"ping\":{\"a\":1e}}",
      "{\"ping\":{\"a\":NaN}}",
      "{\"ping\":{\"a\":Infinity}}",
      "{\"ping\":{\"a\":tru}}",
      "{\"ping\":{\"a\":\"\\x\"}}",
      "{\"ping\":{\"a\":\"\\u12\"}}",
      "{\"ping\":{\"a\":\"unterminated}}",
      std::string("{\"ping\":{}}\0", 12),
      "\xEF\xBB\xBF{\"ping\":{}}",
      "[1,2",
      "nul",
  };
  for (const auto& input : inputs) {
    const auto result = decodeClientMessage(input);
    // A failure must both convert to false and carry an explanation, even for empty input.
    EXPECT_FALSE(result) << input;
    EXPECT_FALSE(result.error.empty()) << input;
  }
}

TEST(JsonCodecTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // A parser that recursed once per bracket with no depth limit could overflow the stack here and
  // end the whole test program. The unclosed and the balanced form are both tried, then nested
  // objects, since arrays and objects may be handled by separate code.
  EXPECT_FALSE(decodeClientMessage(std::string(100000, '[')));
  EXPECT_FALSE(decodeClientMessage(std::string(100000, '[') + std::string(100000, ']')));
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(decodeClientMessage(objects));
  // Nesting an ordinary message needs stays well inside the limit.
  std::string nested = "{\"ping\":{},\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  // The 100 arrays sit inside the message object, so the depth reached is 101. They belong to the
  // unknown key `x`, so `ping` still decodes.
  EXPECT_TRUE(decodeClientMessage(nested)) << decodeClientMessage(nested).error;
}

TEST(JsonCodecTest, HugeStringsDecode) {
  // 4 << 20 is 4,194,304 characters, which must come through as one string with no length limit or
  // truncation.
  const std::string big(4 << 20, 'x');
  const auto result = decodeClientMessage("{\"setClipboard\":{\"_0\":\"" + big + "\"}}");
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(std::get<client::SetClipboard>(*result).text.size(), big.size());
}

TEST(JsonCodecTest, ServerDecodeAppliesTheSameRules) {
  // Two known server cases in one object break the single-key rule, just as they do for client
  // messages.
  EXPECT_EQ(decodeServerMessage("{\"pong\":{},\"welcome\":{}}").error, kKeyCount);
  EXPECT_FALSE(decodeServerMessage(R"({"snapshot":{"_0":"not base64!"}})"));
  // Base64 works in groups of four characters. `/9j/` is the full group for FF D8 FF, so the three
  // characters `/9j` are an incomplete one and must be refused.
  EXPECT_FALSE(decodeServerMessage(R"({"snapshot":{"_0":"/9j"}})"));
  // One above the largest unsigned 32-bit value, so the range check also applies to a named field
  // beside `_0`.
  EXPECT_FALSE(decodeServerMessage(R"({"displays":{"_0":[],"activeID":4294967296}})"));
  const auto dated = decodeServerMessage(
      R"({"fileList":{"path":"/","displayName":"/","items":[{"name":"a","path":"/a","isDirectory":false,)"
      R"("size":1,"modifiedAt":0,"isPackage":false}],"roots":[],"parentPath":null}})");
  ASSERT_TRUE(dated) << dated.error;
  const auto& list = std::get<server::FileList>(*dated);
  EXPECT_EQ(list.parentPath, std::nullopt);
  // A wire date of 0 means the start of 2001, so seen from 1970 it equals the offset between the
  // two epochs. Reading the number as a 1970 timestamp would give 0 here.
  EXPECT_EQ(list.items.at(0).modifiedAt->secondsSince1970, base::kSecondsFrom1970To2001);
}

}  // namespace
}  // namespace corvane::protocol
