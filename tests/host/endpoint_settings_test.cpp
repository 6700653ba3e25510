// The endpoint overrides read from the settings: only an http(s) URL with a
// host replaces the built-in relay and update feed.

#include "host/endpoint_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fake/fake_settings_store.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::host {
namespace {

using namespace protocol;

// Surrounding whitespace is trimmed from an accepted URL, and its spelling is otherwise kept. A
// value with another scheme, no host or a space inside falls back to the default.
TEST(EndpointSettingsTest, OverridesMustBeHttpURLsWithAHost) {
  struct Case {
    // An absent value leaves the key unset, which is a different case from a stored empty string,
    // though both give the default.
    std::optional<std::string> value;
    std::string relay;
    std::string webSocket;
  } cases[] = {
      {std::nullopt, std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"  https://relay.home.test/base \n", "https://relay.home.test/base", "wss://relay.home.test/base"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080", "ws://10.0.0.5:8080"},
      {"HTTPS://Relay.Test", "HTTPS://Relay.Test", "wss://Relay.Test"},
      {"ftp://relay.test", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"https:///path", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"https://", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"https://a b.test", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"relay.test", std::string(kDefaultRelayBaseURL), "wss://relay.corvane.example"},
      {"https://[::1]:9000/r", "https://[::1]:9000/r", "wss://[::1]:9000/r"},
  };
  for (const auto& c : cases) {
    // A new store for every row keeps one override from leaking into the next.
    platform::fake::FakeSettingsStore settings;
    if (c.value) settings.setString(std::string(kRelayBaseURLKey), *c.value);
    EXPECT_EQ(relayBaseURL(settings), c.relay) << c.value.value_or("<none>");
    EXPECT_EQ(relayWebSocketBaseURL(settings), c.webSocket);
  }
  platform::fake::FakeSettingsStore settings;
  EXPECT_EQ(updateFeedURL(settings), kDefaultUpdateFeedURL);
  settings.setString(std::string(kUpdateFeedURLKey), "https://feed.test/x.json");
  EXPECT_EQ(updateFeedURL(settings), "https://feed.test/x.json");
  // The two overrides are independent: setting the feed leaves the relay at its default.
  EXPECT_EQ(relayBaseURL(settings), kDefaultRelayBaseURL);
}

}  // namespace
}  // namespace corvane::host
