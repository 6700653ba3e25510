// Which texts from the phone may be opened, as which URL, and what the
// desktop is asked to open.

#include "system/url_policy.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_environment.hpp"
#include "system/url_opener.hpp"

namespace corvane::system {
namespace {

// Checks link handling in two stages: urlToOpen() turns a text into a normalized URL or nullopt,
// and UrlOpener passes accepted URLs to the desktop and returns its answer. The table covers the
// first stage alone; the later tests use a fake workspace, or none, to see what gets through.
TEST(UrlPolicyTest, OpensWebAndMailLinksOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  };
  // The scheme is lowercased but the host keeps its case. Non-ASCII bytes are percent-encoded,
  // while a valid escape such as %20 is not encoded again. "localhost:8080/x" counts as a host
  // with a port, not as a scheme. Some literals are split because a hex escape takes in every hex
  // digit after it: "\x9F" followed directly by "e" would be read as one escape.
  const Case cases[] = {
      // A bare host gets https:// in front; whitespace around is trimmed.
      {"example.com", "https://example.com"},
      {"  example.com/path?q=1#top \n", "https://example.com/path?q=1#top"},
      {"\xC2\xA0"
       "example.org\xE2\x80\x8A",
       "https://example.org"},  // Unicode spaces
      {"localhost:8080/x", "https://localhost:8080/x"},
      {"https://user:pw@host.example:8443/a/b?c=d&e#f", "https://user:pw@host.example:8443/a/b?c=d&e#f"},
      {"HTTP://Example.COM", "http://Example.COM"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"https://example.com/stra\xC3\x9F"
       "e",
       "https://example.com/stra%C3%9Fe"},
      {"https://example.com/%20ok", "https://example.com/%20ok"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MAILTO:", "mailto:"},  // no host check for mail links
      // Refused.
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"https://", std::nullopt},
      {"http:///path", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"x-custom-handler://run", std::nullopt},
      {"https:example.com", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\"quoted\"", std::nullopt},
      {"https://example.com/`id`", std::nullopt},
      {"https://example.com:port", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
      {"://example.com", std::nullopt},
      {"1http://example.com", std::nullopt},
      {"@:Y:/x", std::nullopt},  // no host before the port
      {"https://a:b:80/", std::nullopt},
      {"https://[::1/", std::nullopt},
  };
  // The quotes in the failure message make leading and trailing whitespace visible.
  for (const auto& c : cases) EXPECT_EQ(urlToOpen(c.text), c.url) << '"' << c.text << '"';
}

TEST(UrlOpenerTest, OpeningLinksGoesThroughThePolicyAndReportsTheDesktopsAnswer) {
  platform::fake::FakeEnvironment env;
  UrlOpener opener(env.workspace);
  EXPECT_TRUE(opener.openURL("  example.com/path\n"));
  EXPECT_FALSE(opener.openURL("ftp://example.com"));
  EXPECT_FALSE(opener.openURL("   "));
  // The two refused texts never reach the workspace, so the accepted link is the sole entry,
  // already trimmed and prefixed.
  EXPECT_EQ(env.workspace->openedURLs, std::vector<std::string>{"https://example.com/path"});

  // Here the policy accepts the link and the desktop declines it. The result is false as for a
  // refused text, but the URL is recorded.
  env.workspace->accepts = false;
  EXPECT_FALSE(opener.openURL("mailto:someone@example.com"));
  EXPECT_EQ(env.workspace->openedURLs.back(), "mailto:someone@example.com");
}

// A null workspace gives false even for a link the policy accepts.
TEST(UrlOpenerTest, WithoutADesktopNothingOpens) { EXPECT_FALSE(UrlOpener(nullptr).openURL("https://example.com")); }

}  // namespace
}  // namespace corvane::system
