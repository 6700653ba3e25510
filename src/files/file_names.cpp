#include "files/file_names.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::files {

namespace {

// Whitespace and newlines, ASCII and the common Unicode ones, by their UTF-8
// bytes.
std::size_t blankLengthAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;  // NEL, no-break space
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  if (starts("\xE2\x80") && i + 2 < s.size()) {
    const auto third = static_cast<unsigned char>(s[i + 2]);
    if (third >= 0x80 && third <= 0x8A) return 3;  // en quad .. hair space
  }
  return 0;
}

std::string trimmed(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto n = blankLengthAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one UTF-8 character and see whether it is a blank.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto n = blankLengthAt(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string sanitizeFileName(std::string_view name) {
  std::string kept;
  const std::string first = trimmed(name);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto c = static_cast<unsigned char>(first[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') continue;
    // C1 control characters (U+0080..U+009F) are two bytes in UTF-8.
    if (c == 0xC2 && i + 1 < first.size()) {
      const auto next = static_cast<unsigned char>(first[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(static_cast<char>(c));
  }
  std::string result = trimmed(kept);
  if (result.find_first_not_of('.') == std::string::npos) result.clear();
  return result.empty() ? "File" : result;
}

std::string numberedFileName(std::string_view name, int i) {
  if (i <= 1) return std::string(name);
  // The extension is what follows the last dot, unless that dot starts the
  // name or ends it.
  const auto dot = name.find_last_of('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
  const std::string_view base = hasExtension ? name.substr(0, dot) : name;
  std::string result = std::string(base) + " (" + std::to_string(i) + ")";
  if (hasExtension) result += "." + std::string(name.substr(dot + 1));
  return result;
}

std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1000 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  // Kilobytes whole, megabytes with one decimal, larger units with two,
  // dropping a trailing ".0".
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string number = text;
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit];
}

int compareNames(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = fold(a[i]);
    const auto y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int raw = a.compare(b);
  return raw < 0 ? -1 : raw > 0 ? 1 : 0;
}

}  // namespace corvane::files
