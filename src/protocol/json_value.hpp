#pragma once

// A small JSON document model and a strict, bounded parser for the control
// messages arriving from outside. Used by the message codec on whatever queue
// decodes (each channel's own); pure functions, no shared state.
//
// The parser accepts exactly RFC 8259 JSON in valid UTF-8 and refuses
// everything else with an error text: lone surrogate escapes, control
// characters in strings, trailing data, nesting deeper than a fixed limit.
// It never throws and runs in time linear in the input. Numbers keep their
// literal text so that a reader can apply integer or floating-point rules
// without a lossy detour through double.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;              // a string's contents, or a number's literal
  std::vector<JsonValue> items;  // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to `items`

  bool isNull() const { return kind == Kind::null; }
  bool isObject() const { return kind == Kind::object; }

  // An object member; with a repeated key the last occurrence wins.
  const JsonValue* find(std::string_view key) const;

  // A number read as double. Fails for non-numbers and for literals outside
  // the range of double (1e400).
  std::optional<double> asDouble() const;

  // A number read as a signed 64-bit integer. A literal with a fraction or an
  // exponent is accepted when its value is integral ("4.0", "4e2"), matching
  // the phone platform's decoder; "4.5" and anything outside int64 fail.
  std::optional<std::int64_t> asInt64() const;
};

struct JsonParseResult {
  std::optional<JsonValue> value;
  std::string error;  // empty on success
};

// Nesting of arrays and objects beyond this depth is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

JsonParseResult parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace corvane::protocol
