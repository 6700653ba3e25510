/*
 * Collects the subcommands while static objects are constructed and hands them out as sorted
 * copies.
 */
#include "phone_command.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::phone {

namespace {
// A local static is built on first use, so a registration in another file works whatever order the
// files' static objects are constructed in.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace

CommandRegistration::CommandRegistration(std::string name, std::string usage, CommandFunction run) {
  registry().push_back({std::move(name), std::move(usage), run});
}

std::vector<Command> registeredCommands() {
  auto commands = registry();
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return commands;
}

void printError(const std::string& text) {
  std::fprintf(stderr, "corvane-phone: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace corvane::phone
