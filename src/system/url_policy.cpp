#include "system/url_policy.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::system {
namespace {

bool isSpaceOrNewline(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  // ASCII whitespace plus the common Unicode spaces a phone keyboard inserts
  // (no-break space U+00A0, the U+2000 block, line/paragraph separators,
  // U+3000, U+FEFF).
  auto unicodeSpaceAtStart = [](std::string_view s) -> std::size_t {
    // Reads a byte as unsigned, because a plain char may be negative and would not equal constants
    // such as 0xC2. Each test checks the size before using it.
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0xA0 || u(1) == 0x85)) return 2;
    // These are the UTF-8 forms of U+2000 to U+200A, U+2028, U+2029 and U+202F, which share their
    // first two bytes.
    if (s.size() >= 3 && u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
      return 3;
    if (s.size() >= 3 && u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
    if (s.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return 3;
    return 0;
  };
  auto unicodeSpaceAtEnd = [&](std::string_view s) -> std::size_t {
    // Tries the last two and then the last three bytes, and accepts a match only when the space
    // fills that whole suffix.
    for (std::size_t n : {2u, 3u})
      if (s.size() >= n && unicodeSpaceAtStart(s.substr(s.size() - n)) == n) return n;
    return 0;
  };
  // Each round strips at most one space from either end, and the loop stops after a round that
  // removed nothing. This handles ASCII and Unicode spaces mixed in any order.
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (isSpaceOrNewline(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
      changed = true;
    } else if (std::size_t n = unicodeSpaceAtStart(text)) {
      text.remove_prefix(n);
      changed = true;
    }
    // The front step may have removed the last character, and back() on an empty view is
    // undefined.
    if (text.empty()) break;
    if (isSpaceOrNewline(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
      changed = true;
    } else if (std::size_t n = unicodeSpaceAtEnd(text)) {
      text.remove_suffix(n);
      changed = true;
    }
  }
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// Percent-encodes non-ASCII bytes; refuses ASCII that can never appear in a
// URL (controls, space, quotes, angle brackets and the like) and malformed
// percent escapes.
std::optional<std::string> encodeRest(std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Each byte is encoded separately, high half first: "é" is C3 A9 and becomes %C3%A9.
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else if (c == '%') {
      // Both digits must exist, so "%4" at the end of the text is refused.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      // Only the percent sign is copied here. Its two digits pass through the next iterations as
      // ordinary characters, so an existing %20 stays %20 and is not encoded twice.
      out += c;
    } else if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?' || c == '#' ||
               c == '[' || c == ']') {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Checks an authority (userinfo@host:port) and returns whether its host is
// non-empty; nullopt when it does not parse.
std::optional<bool> authorityHasHost(std::string_view authority) {
  // Splits at the last @. An earlier one then lies in the userinfo, where it is not an allowed
  // character, so "a@b@host" is refused.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (unsigned char c : authority.substr(0, at))
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c >= 0x80)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets mark an IP literal, whose own colons must not be taken for the port separator, so
  // this case comes before the search for a colon.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (unsigned char c : host.substr(1, close - 1))
      if (!(isHex(c) || c == ':' || c == '.')) return std::nullopt;
    // Whatever follows the bracket must be empty or start with a colon: "[::1]:80" gives the port
    // "80", while "[::1]80" is refused.
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return std::nullopt;
      port.remove_prefix(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // below refuses it.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes, so "host:" is accepted as well as "host".
  for (unsigned char c : port)
    if (!std::isdigit(c)) return std::nullopt;
  if (!host.empty() && host.front() == '[') return true;  // checked above
  // A registered name (non-ASCII allowed for internationalised names).
  for (unsigned char c : host)
    if (!(isUnreserved(c) || isSubDelim(c) || c == '%' || c >= 0x80)) return std::nullopt;
  return !host.empty();
}

}  // namespace

std::optional<std::string> urlToOpen(std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;

  std::string lowered = lower(trimmed);
  std::string candidate = (lowered.find("://") != std::string::npos || lowered.starts_with("mailto:"))
                              ? std::string(trimmed)
                              : "https://" + std::string(trimmed);

  // scheme ":" ...
  auto colon = candidate.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(candidate[0])))
    return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(candidate[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  // Lowercasing lets the comparisons below accept "HTTP", and the result carries the lowercase
  // scheme.
  std::string scheme = lower(std::string_view(candidate).substr(0, colon));
  // A view into candidate, which must stay unchanged while rest, authority and tail are in use.
  std::string_view rest = std::string_view(candidate).substr(colon + 1);

  if (scheme == "mailto") {
    auto encoded = encodeRest(rest);
    if (!encoded) return std::nullopt;
    return "mailto:" + *encoded;
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;

  // A web link needs "//" and a host.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash. With none of them find_first_of
  // gives npos, so substr takes everything and the tail is empty.
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  auto hasHost = authorityHasHost(authority);
  // Two refusals meet here: nullopt for an authority that does not parse, and false for one
  // without a host, such as ":80".
  if (!hasHost || !*hasHost) return std::nullopt;
  auto encodedTail = encodeRest(tail);
  if (!encodedTail) return std::nullopt;
  // The authority is returned as typed, so non-ASCII host names are not percent-encoded; only the
  // tail is.
  return scheme + "://" + std::string(authority) + *encodedTail;
}

}  // namespace corvane::system
