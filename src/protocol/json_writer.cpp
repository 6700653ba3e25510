#include "protocol/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace corvane::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at `p`, or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void appendEscaped(std::string& out, std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* end = p + value.size();
  const auto* runStart = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(runStart), static_cast<std::size_t>(p - runStart));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(p, end);
      if (length > 0) {
        p += length;
        continue;
      }
      // Text from the host (file names above all) may hold bytes that are not
      // UTF-8; the phone cannot parse such JSON, so each bad byte becomes
      // U+FFFD and the rest of the message still arrives.
      flush();
      out.append("\xEF\xBF\xBD");
      ++p;
      runStart = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++p;
    runStart = p;
  }
  flush();
}

}  // namespace

void JsonWriter::key(std::string_view name) {
  separate();
  out_.push_back('"');
  appendEscaped(out_, name);
  out_.append("\":");
  first_ = true;
}

void JsonWriter::string(std::string_view value) {
  separate();
  out_.push_back('"');
  appendEscaped(out_, value);
  out_.push_back('"');
}

void JsonWriter::plainString(std::string_view value) {
  separate();
  out_.push_back('"');
  out_.append(value);
  out_.push_back('"');
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::number(double value) {
  separate();
  if (!appendDouble(out_, value)) failed_ = true;
}

bool JsonWriter::appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buffer[32];
  // Integral values that a double holds exactly are written as plain integers
  // ({"dy":-3}, "1920"), never as "1e+06"; everything else takes the shortest
  // form that reads back to the same double.
  constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegerLimit) {
    const auto integral = static_cast<std::int64_t>(value);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, integral);
    if (integral == 0 && std::signbit(value)) out.push_back('-');  // keep -0 distinct
    out.append(buffer, result.ptr);
    return true;
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc{}) return false;
  out.append(buffer, result.ptr);
  return true;
}

}  // namespace corvane::protocol
