/*
 * Turns the text of a pairing URL into a PairingTarget: parsePairingURL cuts off the scheme, the
 * fragment and the authority, then walks the query item by item and passes names and values
 * through percentDecoded. The text is split before it is decoded, so "%26" inside a value stays an
 * ampersand of that value and starts no new item. A malformed escape or port rejects the whole
 * URL, while well-formed items with unknown names are skipped.
 */
#include "pairing_url.hpp"

#include <cctype>
#include <charconv>

namespace corvane::phone {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt on a broken escape instead of passing it through: "a%2Fb" gives "a/b", while
// "a%2" and "%zz" fail.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist before they are read; for "%41" i + 2 is 2 and the size 3, which just
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7f can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<PairingTarget> parsePairingURL(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || !equalsIgnoringCase(url.substr(0, schemeEnd), "pallimo")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto question = rest.find('?');
  std::string_view authority = rest.substr(0, question);
  // Lets "pair/?..." pass as well as "pair?...", since some URL writers add the slash.
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (!equalsIgnoringCase(authority, "pair") || question == std::string_view::npos) return std::nullopt;

  PairingTarget target;
  bool hasPort = false;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // Moves on before the item is looked at, so every path through the loop makes progress, also
    // for the empty item in "a=1&&b=2".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = item.find('=');
    const auto name = percentDecoded(item.substr(0, eq));
    const auto value = percentDecoded(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    if (*name == "name") {
      target.name = *value;
    } else if (*name == "host") {
      // An empty host counts as none, so --host can still supply it. For a repeated name the last
      // value wins.
      if (!value->empty()) target.host = *value;
    } else if (*name == "port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
      // The end check refuses trailing text such as "80x", which from_chars alone would read as
      // 80.
      if (error != std::errc() || end != value->data() + value->size() || port == 0 || port > 65535) {
        return std::nullopt;
      }
      target.port = static_cast<std::uint16_t>(port);
      hasPort = true;
    } else if (*name == "code") {
      target.code = *value;
    } else if (*name == "id") {
      target.macID = *value;
    } else if (*name == "k") {
      target.relayKey = *value;
    }
  }
  if (!hasPort || target.code.empty()) return std::nullopt;
  return target;
}

}  // namespace corvane::phone
