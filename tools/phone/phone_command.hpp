#pragma once

// The subcommands of corvane-phone. Each lives in its own file and registers
// itself with a static CommandRegistration, so adding one is adding a file:
//
//   namespace { int run(const GlobalOptions&, const std::vector<std::string>&); }
//   static corvane::phone::CommandRegistration registration{"record", "record [--out FILE]", &run};
//
// main.cpp parses the global options (before the subcommand's name) and
// hands the rest of the arguments to the subcommand.

#include <optional>
#include <string>
#include <vector>

namespace corvane::phone {

struct GlobalOptions {
  std::optional<std::string> url;   // --url: the pairing URL
  std::optional<std::string> host;  // --host: overrides (or supplies) the URL's host
  // --relay: reach the helper through this relay service (http(s):// or
  // ws(s)://) with the URL's "id" and "k" instead of the local network.
  std::optional<std::string> relay;
};

using CommandFunction = int (*)(const GlobalOptions& options, const std::vector<std::string>& arguments);

struct Command {
  std::string name;
  std::string usage;  // one line: the name and its own options
  CommandFunction run;
};

struct CommandRegistration {
  CommandRegistration(std::string name, std::string usage, CommandFunction run);
};

// Every registered subcommand, sorted by name.
std::vector<Command> registeredCommands();

// Exit codes shared by the subcommands.
inline constexpr int kExitConnectionError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPairingRejected = 3;
// Through a relay: the helper's relay socket is not there (remote access off).
inline constexpr int kExitComputerOffline = 4;

// Prints "corvane-phone: <text>" on stderr.
void printError(const std::string& text);

}  // namespace corvane::phone
