#pragma once

// Which links typed on the phone may be opened on this machine: web links
// (with a host) and mail links only, with "https://" put in front of a bare
// host. Everything else is refused before it reaches the desktop, so a text
// from the phone can never name a local file, a custom scheme handler or a
// command. Pure function, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::system {

// The URL to open for `text`, or nullopt when it is refused. Non-ASCII
// characters outside the host are percent-encoded.
std::optional<std::string> urlToOpen(std::string_view text);

}  // namespace corvane::system
