/*
 * Creates and reads the identifiers that pair a phone with this host, and derives room names,
 * tokens and keys from them. normalizeCode is the shared step: codes and ids pass through it
 * before they are hashed, used as a key, grouped or put into a link, so differences in case,
 * spaces or dashes do not change the result. generateRelayKey and decodeRelayKey are inverses over
 * URL-safe base64. The functions keep no state between calls; the URL check at the end stands on
 * its own.
 */
#include "protocol/pairing_identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::protocol {

namespace {

std::string randomFromAlphabet(std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kCodeAlphabet[base::secureRandomBelow(static_cast<std::uint32_t>(kCodeAlphabet.size()))]);
  }
  return out;
}

constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
       message.size(), out.data(), &length);
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Percent-encodes every byte outside the RFC 3986 unreserved set.
void appendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative, and the
    // shift below would index before the table; with it, "é" (0xC3 0xA9) becomes %C3%A9.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string generatePairingCode() { return randomFromAlphabet(kPairingCodeLength); }

std::string generateMacID() { return randomFromAlphabet(kMacIDLength); }

std::string generateRelayKey() {
  std::array<std::uint8_t, kRelayKeyBytes> key{};
  base::secureRandomBytes(key);
  std::string text = base::base64Encode(key);
  std::string out;
  out.reserve(text.size());
  // Turns standard base64 into the URL-safe alphabet and drops the padding, since '+', '/' and '='
  // have meanings of their own in a URL. decodeRelayKey undoes both steps.
  for (char c : text) {
    if (c == '+') {
      out.push_back('-');
    } else if (c == '/') {
      out.push_back('_');
    } else if (c != '=') {
      out.push_back(c);
    }
  }
  return out;
}

std::string normalizeCode(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;

  // UTF-8 to UTF-16, invalid sequences become U+FFFD (a symbol, dropped below).
  int32_t utf16Length = 0;
  // ICU is called twice per conversion: first without a buffer to learn the length, then to fill
  // it. The first call reports U_BUFFER_OVERFLOW_ERROR by design, which is why that code is let
  // through.
  u_strFromUTF8WithSub(nullptr, 0, &utf16Length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  // ICU functions return at once when status already holds an error, so the expected overflow has
  // to be cleared before the second call.
  status = U_ZERO_ERROR;
  std::u16string source(static_cast<std::size_t>(utf16Length), u'\0');
  u_strFromUTF8WithSub(source.data(), utf16Length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return {};

  // Full upper-case mapping in the root locale ("ß" becomes "SS").
  int32_t upperLength = u_strToUpper(nullptr, 0, source.data(), utf16Length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  status = U_ZERO_ERROR;
  // Sized from the measured length because upper-casing can lengthen the text: "ß" is one unit in
  // source and two in upper.
  std::u16string upper(static_cast<std::size_t>(upperLength), u'\0');
  u_strToUpper(upper.data(), upperLength, source.data(), utf16Length, "", &status);
  if (U_FAILURE(status)) return {};

  // Keep whole user-perceived characters whose first code point is a letter
  // or a number, so that a decomposed accented letter keeps its accent.
  std::u16string kept;
  kept.reserve(upper.size());
  UBreakIterator* breaks =
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(upper.data()), upperLength, &status);
  if (U_FAILURE(status)) return {};
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> guard(breaks, &ubrk_close);
  int32_t start = ubrk_first(breaks);
  // start and end are neighbouring boundaries, so each pass sees one whole character and the
  // passes cover the text without gaps. For "ab-12 " the upper-cased characters A, B, 1 and 2 are
  // kept and the result is AB12.
  for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
    UChar32 first = 0;
    int32_t offset = start;
    U16_NEXT(upper.data(), offset, end, first);
    const auto mask = U_GET_GC_MASK(first);
    if (mask & (U_GC_L_MASK | U_GC_N_MASK)) kept.append(upper, static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(end - start));
  }

  int32_t utf8Length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8Length, reinterpret_cast<const UChar*>(kept.data()),
              static_cast<int32_t>(kept.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  status = U_ZERO_ERROR;
  // With nothing kept the length is 0 and the result is empty, the same value the error paths
  // return, so callers cannot tell the two apart.
  std::string out(static_cast<std::size_t>(utf8Length), '\0');
  u_strToUTF8(out.data(), utf8Length, nullptr, reinterpret_cast<const UChar*>(kept.data()),
              static_cast<int32_t>(kept.size()), &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::optional<base::Bytes> decodeRelayKey(std::string_view text) {
  std::string standard(trimmed(text));
  // Characters of the standard alphabet pass unchanged, so both base64 forms are accepted. The
  // padding that generateRelayKey removed is then put back up to a multiple of four: 43 characters
  // get one '='.
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = base::base64Decode(standard);
  if (!bytes || bytes->size() != kRelayKeyBytes) return std::nullopt;
  return bytes;
}

bool isValidRelayKey(const std::optional<std::string>& text) {
  return text.has_value() && decodeRelayKey(*text).has_value();
}

std::string formattedMacID(std::string_view macID) {
  std::string normalized = normalizeCode(macID);
  // An id of another length comes back normalized but without dashes. The groups below cover
  // positions 0 to 15, so they must change together with kMacIDLength.
  if (normalized.size() != kMacIDLength) return normalized;
  return normalized.substr(0, 4) + "-" + normalized.substr(4, 4) + "-" + normalized.substr(8, 4) + "-" +
         normalized.substr(12, 4);
}

std::string roomID(std::string_view macID) {
  // The label is hashed in front of the id; changing it, or the normalization, gives a different
  // room for the same id.
  std::string message(kRoomLabel);
  message += normalizeCode(macID);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
  return toHex(digest);
}

std::string hostToken(std::string_view macID, std::string_view relayKey) {
  std::string message(kHostTokenLabel);
  message += normalizeCode(macID);
  const auto decoded = decodeRelayKey(relayKey);
  // A relay key that does not decode is used as its raw text bytes, so a token still results. The
  // span only views decoded, which therefore has to live until the HMAC is done.
  const auto key = decoded ? std::span<const std::uint8_t>(*decoded) : bytesOf(relayKey);
  return toHex(hmacSha256(key, bytesOf(message)));
}

base::Bytes localPresharedKey(std::string_view pairingCode) {
  const std::string key = normalizeCode(pairingCode);
  const auto mac = hmacSha256(bytesOf(key), bytesOf(kPskIdentity));
  return base::Bytes(mac.begin(), mac.end());
}

std::string pairingURL(const PairingPayload& payload) {
  std::string url;
  url += kPairingURLScheme;
  url += "://";
  url += kPairingURLHost;
  // first is the lambda's own state and persists between calls, hence mutable: the first item gets
  // '?' and later ones '&'.
  auto item = [&url, first = true](std::string_view name, std::string_view value) mutable {
    url.push_back(first ? '?' : '&');
    first = false;
    url += name;
    url.push_back('=');
    appendPercentEncoded(url, value);
  };
  item("name", payload.name);
  item("port", std::to_string(payload.port));
  item("code", normalizeCode(payload.code));
  if (payload.host && !payload.host->empty()) item("host", *payload.host);
  if (payload.macID) {
    const std::string id = normalizeCode(*payload.macID);
    if (!id.empty()) item("id", id);
  }
  if (isValidRelayKey(payload.relayKey)) item("k", *payload.relayKey);
  return url;
}

bool isHttpURLWithHost(std::string_view text) {
  // Characters a URL parser refuses outright.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Ends at the path, query or fragment; when none follows, npos makes substr take the rest. For
  // "//u@h:80/x" the authority is u@h:80, which gives host h and port 80.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // Brackets mark an IPv6 literal, whose own colons would otherwise be taken for the port
    // separator: [::1]:80 gives host ::1 and port 80.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const auto portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // A missing or empty port passes; a present one is limited to five digits.
  if (port.size() > 5) return false;
  return !host.empty();
}

}  // namespace corvane::protocol
