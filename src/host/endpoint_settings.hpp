#pragma once

// The two endpoints the user may override in the settings: the relay's base
// URL and the update feed. An override counts when, trimmed, it is an http(s)
// URL with a host; otherwise the built-in default applies. Read where they
// are used (relay bridge, update checker); any queue.

#include <string>

namespace corvane::platform {
class SettingsStore;
}

namespace corvane::host {

std::string relayBaseURL(const platform::SettingsStore& settings);
std::string updateFeedURL(const platform::SettingsStore& settings);
// relayBaseURL with "https" turned into "wss" and "http" into "ws".
std::string relayWebSocketBaseURL(const platform::SettingsStore& settings);

}  // namespace corvane::host
