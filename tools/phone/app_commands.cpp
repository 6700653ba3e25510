/*
 * Turns typed slash commands into application messages and renders the helper's application list
 * as text. Parsing touches no state beyond the caller's error string, while rendering may also
 * write icon files. The running and installed lists go through the same row printer, so an
 * application in both is shown in both.
 */
#include "app_commands.hpp"

#include <fstream>
#include <sstream>

namespace corvane::phone {

namespace {

// A file name made of the text's letters, digits, dots and dashes only, so
// that a name from the helper cannot point anywhere else.
std::string safeFileName(const std::string& text) {
  std::string name;
  for (const char c : text) {
    // A dot is kept only after another character, so no name is hidden or is "..": "../a" becomes
    // "_._a".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && !name.empty());
    name += plain ? c : '_';
  }
  if (name.empty()) name = "app";
  return name.substr(0, 100);
}

void describeList(std::ostringstream& out, const std::vector<protocol::AppInfo>& list,
                  const std::optional<std::string>& iconFolder) {
  for (const auto& app : list) {
    // The front application gets "*" even if it is also marked as running, because isActive is
    // tested first.
    out << "  " << (app.isActive ? '*' : app.isRunning ? '+' : ' ') << ' ' << app.name;
    if (app.bundleID) out << "  [" << *app.bundleID << "]";
    out << "  " << app.path;
    if (app.icon && iconFolder) {
      const std::string file = *iconFolder + "/" + safeFileName(app.bundleID.value_or(app.name)) + ".png";
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(app.icon->data()), static_cast<std::streamsize>(app.icon->size()));
      out << "  icon " << file;
    } else if (app.icon) {
      out << "  icon " << app.icon->size() << " bytes";
    }
    out << '\n';
  }
}

}  // namespace

std::optional<protocol::ClientMessage> parseAppCommand(const std::string& line, std::string* error) {
  const auto space = line.find(' ');
  // Without a space, find returns npos and substr takes the whole line as the command. Only outer
  // spaces are trimmed from the argument, so a path with spaces inside stays whole.
  const std::string command = line.substr(0, space);
  std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
  while (!argument.empty() && argument.front() == ' ') argument.erase(argument.begin());
  while (!argument.empty() && argument.back() == ' ') argument.pop_back();

  if (command == "/apps") {
    if (argument.empty()) return protocol::client::RequestApps{false};
    if (argument == "all") return protocol::client::RequestApps{true};
  } else if (command == "/activate" && !argument.empty()) {
    return protocol::client::ActivateApp{argument};
  } else if (command == "/launch" && !argument.empty()) {
    return protocol::client::LaunchApp{argument};
  } else if (command == "/quit" && !argument.empty()) {
    return protocol::client::QuitApp{argument};
  }
  // Also reached by a known command with a missing or unsuitable argument, such as "/apps foo".
  if (error) *error = "commands: /apps [all], /activate ID, /launch PATH, /quit ID";
  return std::nullopt;
}

std::string describeApps(const protocol::server::Apps& apps, const std::optional<std::string>& iconFolder) {
  std::ostringstream out;
  out << "running applications (" << apps.running.size() << "):\n";
  describeList(out, apps.running, iconFolder);
  // An absent installed list prints no section at all, whereas an empty one prints a count of 0.
  if (apps.installed) {
    out << "installed applications (" << apps.installed->size() << "):\n";
    describeList(out, *apps.installed, iconFolder);
  }
  return out.str();
}

}  // namespace corvane::phone
