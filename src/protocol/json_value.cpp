/*
 * Turns JSON text into a tree of values by recursive descent and reads numbers out of that tree on
 * request. A single cursor moves forward through the input, and each parse step either consumes
 * its piece and returns true or records an error and returns false, which every caller passes
 * straight up. Strings are decoded while parsing, but number literals are only checked for grammar
 * and copied; conversion waits until asDouble or asInt64 is called. A tree is handed out only
 * after the whole input has been consumed.
 */
#include "protocol/json_value.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane::protocol {

// Searches from the back, so {"a":1,"a":2} yields 2 for "a". The result points into `items` and is
// invalidated when that vector changes. Non-objects and absent keys both give nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::object) return nullptr;
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::optional<double> JsonValue::asDouble() const {
  if (kind != Kind::number) return std::nullopt;
  double value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto result = std::from_chars(begin, end, value);
  // Out of range covers both overflow (1e400) and underflow to zero
  // (1e-400): neither is the number that was sent.
  if (result.ec != std::errc{} || result.ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> JsonValue::asInt64() const {
  if (kind != Kind::number) return std::nullopt;
  // Plain integer literals bypass double, which would round 9007199254740993 to 9007199254740992.
  // A literal beyond int64, such as 9223372036854775808, fails here with an out-of-range error.
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc{} || result.ptr != end) return std::nullopt;
    return value;
  }
  // The phone platform's decoder takes a number with a fraction or exponent
  // for an integer when it is integral and fits ("4.0" is 4, "4.5" fails);
  // accept the same so a phone that writes 4.0 is still understood.
  const auto value = asDouble();
  if (!value || *value != std::trunc(*value)) return std::nullopt;
  // 2^63 is exactly representable as a double but the largest int64 is not, so the upper bound is
  // exclusive while -2^63 itself is allowed. The test must come before the cast, which is
  // undefined for values that do not fit.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (*value < -kTwoTo63 || *value >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

namespace {

// Cursor-based parser for one run over one text. It borrows the caller's bytes, and reads them as
// unsigned so that comparisons such as `c >= 0x80` work where plain char is signed.
class Parser {
 public:
  Parser(std::string_view text, std::size_t maxDepth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), maxDepth_(maxDepth) {}

  JsonParseResult run() {
    JsonParseResult result;
    JsonValue root;
    skipSpace();
    if (!parseValue(root, 0)) {
      result.error = error_;
      return result;
    }
    skipSpace();
    // Only whitespace may follow the root value. This also catches leftovers from a shorter match:
    // "01" parses as 0 and is refused here because of the remaining 1.
    if (p_ != end_) {
      result.error = "Unexpected data after the JSON value.";
      return result;
    }
    result.value = std::move(root);
    return result;
  }

 private:
  // Keeps the first message, the one closest to the cause, and returns false so that callers can
  // write `return fail(...)`.
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return fail("Invalid literal.");
    }
    p_ += word.size();
    return true;
  }

  // Dispatches on the first byte, so whitespace must already be skipped. `depth` counts the
  // enclosing containers: the root starts at 0 and the outermost array or object becomes 1, so a
  // limit of 128 admits 128 levels and refuses the 129th. Scalars add no level.
  bool parseValue(JsonValue& out, std::size_t depth) {
    if (p_ == end_) return fail("Unexpected end of input.");
    switch (*p_) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"':
        out.kind = JsonValue::Kind::string;
        return parseString(out.text);
      case 't':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::null;
        return literal("null");
      // Any other byte is tried as a number, so stray characters end in "Invalid value." from
      // parseNumber.
      default:
        out.kind = JsonValue::Kind::number;
        return parseNumber(out.text);
    }
  }

  bool parseObject(JsonValue& out, std::size_t depth) {
    // Checked before descending, which bounds the recursion and with it the stack used by nested
    // input.
    if (depth > maxDepth_) return fail("JSON nested too deeply.");
    out.kind = JsonValue::Kind::object;
    ++p_;  // '{'
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail("Expected a member name.");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("Expected ':' after a member name.");
      ++p_;
      skipSpace();
      // Key and value slot are appended together to keep `keys` and `items` parallel. The value is
      // parsed in place; nested calls grow only the child's own vectors, so the reference from
      // back() stays valid.
      out.keys.push_back(std::move(key));
      out.items.emplace_back();
      if (!parseValue(out.items.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return fail("Unterminated object.");
      // After a comma the loop demands another member name, so a trailing comma as in {"a":1,} is
      // an error.
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("Expected ',' or '}' in an object.");
    }
  }

  bool parseArray(JsonValue& out, std::size_t depth) {
    if (depth > maxDepth_) return fail("JSON nested too deeply.");
    out.kind = JsonValue::Kind::array;
    ++p_;  // '['
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!parseValue(out.items.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return fail("Unterminated array.");
      // A comma commits to another element: in [1,] the next parseValue meets ']' and fails.
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("Expected ',' or ']' in an array.");
    }
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the number grammar and stores the literal unconverted. A minus needs a digit after it,
  // and so do a dot and an exponent; "1." and "1e+" fail.
  bool parseNumber(std::string& out) {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("Invalid value.");
    // A leading zero stands alone. Further digits stay unread for the caller to reject.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("Invalid number.");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("Invalid number.");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  }

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits, most significant first, and moves the cursor only when all four are
  // valid.
  bool readHex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("Invalid \\u escape.");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(p_[i]);
      if (v < 0) return fail("Invalid \\u escape.");
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // Encodes a code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates must be
  // excluded beforehand, as parseString does.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence at p_ (a lead byte >= 0x80), or 0.
  std::size_t utf8Length() const {
    const unsigned char c = p_[0];
    const std::size_t avail = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i) { return i < avail && (p_[i] & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After E0, a second byte below A0 would be overlong; after ED, one from A0 up would encode
      // a surrogate.
      if (c == 0xE0 && p_[1] < 0xA0) return 0;
      if (c == 0xED && p_[1] >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // F0 needs at least 90 to avoid an overlong form, and F4 must stay below 90 to remain within
      // U+10FFFF.
      if (c == 0xF0 && p_[1] < 0x90) return 0;
      if (c == 0xF4 && p_[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Copies unescaped stretches in one append: `runStart` marks the first byte not yet copied, and
  // flush appends up to the cursor. `out` is appended to, so it must arrive empty.
  bool parseString(std::string& out) {
    ++p_;  // opening quote
    const unsigned char* runStart = p_;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(runStart), static_cast<std::size_t>(p_ - runStart)); };
    for (;;) {
      if (p_ == end_) return fail("Unterminated string.");
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("Unescaped control character in a string.");
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8Length();
        if (length == 0) return fail("Invalid UTF-8 in a string.");
        p_ += length;
        continue;
      }
      // Escape sequence.
      flush();
      ++p_;
      if (p_ == end_) return fail("Unterminated string.");
      const unsigned char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!readHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("Unpaired surrogate escape.");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("Unpaired surrogate escape.");
            p_ += 2;
            if (!readHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("Unpaired surrogate escape.");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("Invalid escape sequence.");
      }
      // The next run begins after the escape; otherwise the raw escape text would be copied as
      // well.
      runStart = p_;
    }
  }

  // Next unread byte. It never passes `end_`, so bounds are checked before it is read.
  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t maxDepth_;
  std::string error_;
};

}  // namespace

// Strings and number literals are copied into the result, so `text` need only outlive the call.
JsonParseResult parseJson(std::string_view text, std::size_t maxDepth) { return Parser(text, maxDepth).run(); }

}  // namespace corvane::protocol
