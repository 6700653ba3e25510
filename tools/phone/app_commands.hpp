#pragma once

// The application switcher of `corvane-phone session`: short commands typed
// instead of JSON lines, and a readable listing of the applications the
// helper sends, with their icons saved as PNG files.
//
//   /apps              the running applications
//   /apps all          the running and the installed applications
//   /activate ID       bring the application with that bundle identifier forward
//   /launch PATH       start the installed application at PATH
//   /quit ID           ask every instance of the application to quit

#include <optional>
#include <string>

#include "protocol/messages.hpp"

namespace corvane::phone {

// The message of a command line (one that starts with "/"); nullopt with
// `error` set when the command is unknown or lacks its argument.
std::optional<protocol::ClientMessage> parseAppCommand(const std::string& line, std::string* error);

// The lines a person reads for an `apps` message: "*" marks the front
// application, "+" the other running ones. With `iconFolder`, each icon is
// written there as <bundle identifier or name>.png and the listing names it.
std::string describeApps(const protocol::server::Apps& apps, const std::optional<std::string>& iconFolder);

}  // namespace corvane::phone
