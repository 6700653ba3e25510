/*
 * Reads the relay and update-feed addresses from the settings store, falling back to the built-in
 * default when the stored value is absent or fails the URL check. The web-socket address is
 * derived from the relay address, so it shares that fallback. Nothing is cached, so each call
 * reads the store again.
 */
#include "host/endpoint_settings.hpp"

#include <string_view>

#include "platform/settings_store.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::host {

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text, which must outlive it; text of nothing but spaces
// gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string endpointSetting(const platform::SettingsStore& settings, std::string_view key, std::string_view fallback) {
  if (auto value = settings.stringValue(std::string(key))) {
    const std::string_view candidate = trimmed(*value);
    // Copied into a new string because the view refers to a value that ends with this block.
    if (protocol::isHttpURLWithHost(candidate)) return std::string(candidate);
  }
  return std::string(fallback);
}

}  // namespace

std::string relayBaseURL(const platform::SettingsStore& settings) {
  return endpointSetting(settings, protocol::kRelayBaseURLKey, protocol::kDefaultRelayBaseURL);
}

std::string updateFeedURL(const platform::SettingsStore& settings) {
  return endpointSetting(settings, protocol::kUpdateFeedURLKey, protocol::kDefaultUpdateFeedURL);
}

std::string relayWebSocketBaseURL(const platform::SettingsStore& settings) {
  const std::string base = relayBaseURL(settings);
  const auto colon = base.find(':');
  if (colon == std::string::npos) return base;
  const std::string_view scheme(base.data(), colon);
  if (equalsIgnoringCase(scheme, "https")) return "wss" + base.substr(colon);
  if (equalsIgnoringCase(scheme, "http")) return "ws" + base.substr(colon);
  return base;
}

}  // namespace corvane::host
