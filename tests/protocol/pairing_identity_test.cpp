/*
 * Checks the pairing values from both ends: what the generators produce, and what normalising,
 * decoding, hashing and URL building make of given input. Expected hashes are computed here
 * directly with OpenSSL, and URLs are taken apart by a small local parser, so a mistake in the
 * tested code cannot hide in the expected value. Normalisation runs through it all: differently
 * typed forms of one ID or code must lead to the same room, token, key or URL item.
 */
#include "protocol/pairing_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <set>

#include "base/base64.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::protocol {
namespace {

// Decodes the query of a URL the way a standard parser does (RFC 3986
// percent-decoding; "+" is a literal plus).
std::map<std::string, std::string> parseQuery(const std::string& url, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> items;
  const auto q = url.find('?');
  if (q == std::string::npos) return items;
  EXPECT_EQ(url.find('#'), std::string::npos) << "a raw '#' would cut the query short";
  std::string query = url.substr(q + 1);
  auto decode = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // An escape needs two characters after the "%", so one too close to the end is copied as it
      // stands. In "50%25" the "%" is at index 2 of 5, 4 < 5 holds, and "25" becomes "%".
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::size_t start = 0;
  // With "<=" a trailing "&" or an empty query still yields one item with an empty name, so a
  // stray separator shows up in the recorded order.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    // The pair is split before decoding, so an escaped "&" or "=" inside a value cannot act as a
    // separator. Without "=", eq is npos and the whole pair becomes the name.
    const std::string name = decode(pair.substr(0, eq));
    items[name] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    // The map sorts its keys and keeps one value per name; this list keeps the sequence as sent,
    // repeats included.
    if (order) order->push_back(name);
    start = end + 1;
  }
  return items;
}

TEST(PairingIdentityTest, GeneratedValuesHaveTheirFormAndVary) {
  std::set<std::string> codes;
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = generatePairingCode();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      ASSERT_NE(kCodeAlphabet.find(c), std::string_view::npos) << code;
      ++counts[c];
    }
    codes.insert(code);
  }
  // With 31^8 (about 8.5e11) possible codes, 2000 uniform draws collide about twice in a million
  // runs, so a duplicate points to a poor generator.
  EXPECT_EQ(codes.size(), 2000u);
  // Every one of the 31 characters turns up (16 000 draws, ~516 expected each).
  EXPECT_EQ(counts.size(), 31u);
  // The count has a standard deviation of about 22, so 350 lies more than 7 deviations below the
  // mean and chance alone will practically not fail this.
  for (const auto& [c, n] : counts) EXPECT_GT(n, 350) << c;

  const std::string id = generateMacID();
  EXPECT_EQ(id.size(), 16u);
  // A generated ID is already in normal form, so hashing it as generated or after normalising
  // gives the same result.
  EXPECT_EQ(normalizeCode(id), id);

  const std::string key = generateRelayKey();
  // 32 bytes make 44 base64 characters including one "="; without the padding 43 remain.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(decodeRelayKey(key).has_value());
  EXPECT_NE(generateRelayKey(), key);
}

// Letters, numbers and combining marks stay and are upper-cased, while spaces, punctuation and
// malformed bytes disappear. Upper-casing can change the length, as "ß" becomes "SS", so code must
// not assume one output character per input character.
TEST(PairingIdentityTest, NormalizeCode) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"abcd2345", "ABCD2345"},
      {" ab-cd 23_45\n", "ABCD2345"},
      {"straße", "STRASSE"},                         // full case mapping
      {"ÿé", "\xC5\xB8\xC3\x89"},                    // Ÿ É
      {"e\xCC\x81x", "E\xCC\x81X"},                  // decomposed é keeps its accent
      {"\xD9\xA3x", "\xD9\xA3X"},                    // Arabic-Indic digit three is a number
      {"Ⅻ", "Ⅻ"},                                    // letter number
      {"日本", "日本"},
      {"!@#$%^&*()", ""},
      {"a\xFF\xFEz", "AZ"},                          // invalid UTF-8 dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCode(c.input), c.expected) << c.input;
}

TEST(PairingIdentityTest, RelayKeyDecoding) {
  std::array<std::uint8_t, 32> raw{};
  // The cast wraps after 0xFF: index 15 gives 0xFF, index 16 gives 0x00 and index 31 gives 0x0F.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xF0 + i);  // yields + and /
  std::string standard = base::base64Encode(raw);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string url = standard;
  // Swaps in the URL-safe alphabet but leaves the "=" in place, so both the padded and the
  // unpadded form can be tried below.
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = url.substr(0, url.find('='));

  // Gives well-formed text of the wrong length: 31 bytes make 42 characters and 33 make 44, so
  // only the size check can reject them. For 33 bytes there is no "=", find returns npos and the
  // whole text is kept.
  auto bytesOf = [](std::size_t n) {
    base::Bytes b(n, 7);
    std::string t = base::base64Encode(b);
    return t.substr(0, t.find('='));
  };
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {unpadded, true},  {url, true},          {"  " + unpadded + "\n", true}, {bytesOf(31), false},
      {bytesOf(33), false}, {"", false},       {unpadded + "!", false},        {unpadded.substr(1), false},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeRelayKey(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    // A failed EXPECT does not stop the test, so the optional is checked before it is
    // dereferenced.
    if (decoded) {
      EXPECT_EQ(*decoded, base::Bytes(raw.begin(), raw.end()));
    }
    EXPECT_EQ(isValidRelayKey(c.text), c.valid);
  }
  EXPECT_FALSE(isValidRelayKey(std::nullopt));
}

// Normalising comes first, and groups of four are made only for exactly 16 characters.
// "abc-defghjkmnpqr" has 15 once the dash is gone, so it comes back in upper case without dashes.
TEST(PairingIdentityTest, FormattedMacID) {
  EXPECT_EQ(formattedMacID("abcd-efgh-jkmn-pqrs"), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(formattedMacID("ABCDEFGHJKMNPQRS"), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(formattedMacID("abc-defghjkmnpqr"), "ABCDEFGHJKMNPQR");  // 15 characters: no groups
  EXPECT_EQ(formattedMacID(""), "");
}

TEST(PairingIdentityTest, DerivedValuesMatchIndependentComputation) {
  const std::string id = "abcd-efgh-jkmn-pqrs";
  const std::string normalized = "ABCDEFGHJKMNPQRS";

  // roomID: SHA-256 of label + normalised ID, in lower-case hex.
  auto hex = [](const unsigned char* p, unsigned n) {
    std::string s;
    // Room for two hex digits and the terminating null that snprintf writes.
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", p[i]);
      s += buf;
    }
    return s;
  };
  const std::string roomMessage = std::string(kRoomLabel) + normalized;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(roomMessage.data(), roomMessage.size(), digest, &length, EVP_sha256(), nullptr);
  EXPECT_EQ(roomID(id), hex(digest, length));
  EXPECT_EQ(roomID(id), roomID(normalized));
  EXPECT_EQ(roomID(id).size(), 64u);

  const std::string tokenMessage = std::string(kHostTokenLabel) + normalized;
  const std::string key = generateRelayKey();
  // The HMAC key is the 32 decoded bytes, not the 43-character text. Dereferencing directly relies
  // on a generated key decoding.
  const auto keyBytes = *decodeRelayKey(key);
  HMAC(EVP_sha256(), keyBytes.data(), static_cast<int>(keyBytes.size()),
       reinterpret_cast<const unsigned char*>(tokenMessage.data()), tokenMessage.size(), digest, &length);
  EXPECT_EQ(hostToken(id, key), hex(digest, length));

  // A key that does not decode still yields a token, keyed with its text.
  const std::string badKey = "not a key";
  HMAC(EVP_sha256(), badKey.data(), static_cast<int>(badKey.size()),
       reinterpret_cast<const unsigned char*>(tokenMessage.data()), tokenMessage.size(), digest, &length);
  EXPECT_EQ(hostToken(id, badKey), hex(digest, length));

  // Local PSK: keyed with the normalised code over the identity.
  const std::string code = "ABCD2345";
  HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()),
       reinterpret_cast<const unsigned char*>(kPskIdentity.data()), kPskIdentity.size(), digest, &length);
  // The preshared key is the raw 32-byte digest, unlike the room ID and the host token, which are
  // hex text.
  EXPECT_EQ(localPresharedKey("abcd2345"), base::Bytes(digest, digest + length));
  EXPECT_EQ(localPresharedKey("abcd-2345"), localPresharedKey("ABCD2345"));
}

TEST(PairingIdentityTest, PairingURLItemsOrderAndOmissions) {
  const std::string key = generateRelayKey();
  // The payload lists the host before the port, but the URL puts name, port and code first and the
  // optional items after them.
  PairingPayload payload{"Desk", std::string("192.168.1.20"), 51515, "abcd2345", std::string("abcd-efgh-jkmn-pqrs"),
                         key};
  std::vector<std::string> order;
  const std::string url = pairingURL(payload);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(url.rfind("pallimo://pair?", 0), 0u) << url;
  auto items = parseQuery(url, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"name", "port", "code", "host", "id", "k"}));
  EXPECT_EQ(items["code"], "ABCD2345");
  EXPECT_EQ(items["id"], "ABCDEFGHJKMNPQRS");
  EXPECT_EQ(items["k"], key);
  EXPECT_EQ(items["port"], "51515");

  // An optional value that is present but unusable is left out just like a missing one: an empty
  // host, "--" that normalises to nothing, and "short" that is no valid key.
  struct Case {
    std::optional<std::string> host, macID, relayKey;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"name", "port", "code"}},
      {std::string(""), std::string("--"), std::string("short"), {"name", "port", "code"}},
      {std::string("10.0.0.2"), std::nullopt, key, {"name", "port", "code", "host", "k"}},
      {std::nullopt, std::string("id"), std::nullopt, {"name", "port", "code", "id"}},
  };
  for (const auto& c : cases) {
    // parseQuery appends to the list, so names from the previous case would otherwise remain.
    order.clear();
    parseQuery(pairingURL({"Mac", c.host, 1, "x", c.macID, c.relayKey}), &order);
    EXPECT_EQ(order, c.expected);
  }
}

TEST(PairingIdentityTest, PairingURLNamesSurviveAStandardParser) {
  // "a%20b" is a literal name here: its "%" must itself be escaped, or the parser would return "a
  // b".
  for (std::string name : {"Anna's Mac", "R&D = +1 #2", "Café Ünïcode 日本", "a%20b", "50%"}) {
    const std::string url = pairingURL({name, std::string("fe80::1%eth0"), 2, "c", std::nullopt, std::nullopt});
    EXPECT_EQ(url.find_first_of(" #+"), std::string::npos) << url;
    auto items = parseQuery(url);
    EXPECT_EQ(items["name"], name);
    // Left unescaped, the "%et" of the zone suffix would be consumed as an escape and the address
    // would come back damaged.
    EXPECT_EQ(items["host"], "fe80::1%eth0");
  }
}

}  // namespace
}  // namespace corvane::protocol
