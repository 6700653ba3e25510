// corvane-phone: the reference phone client. Speaks the helper's wire
// protocol as the phone app does (pairing URL, TLS-PSK, hello, messages and
// packets), one subcommand per task; see phone_command.hpp for adding one.

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "phone_command.hpp"

namespace {

using corvane::phone::registeredCommands;

// Takes the stream as a parameter because the same text is an answer on stdout for --help and an
// error on stderr for a missing or unknown command.
void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: corvane-phone --url 'pallimo://pair?...' [--host HOST | --relay BASE_URL] COMMAND [OPTIONS]\n\n"
               "Commands:\n");
  for (const auto& command : registeredCommands()) std::fprintf(out, "  %s\n", command.usage.c_str());
  std::fprintf(out,
               "\n--url is the pairing URL the helper prints; --host replaces its host (or\n"
               "supplies one). --relay reaches the helper through that relay service with the\n"
               "URL's remote ID and relay key (\"id\" and \"k\"). Exit codes: 1 connection error,\n"
               "2 usage or invalid pairing URL, 3 pairing code rejected, 4 computer offline.\n");
}

}  // namespace

// Global options are read up to the first argument that is not one; that argument names the
// subcommand and the rest goes to it untouched, so "--url U record --fps 30" leaves "--fps 30" for
// record.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  corvane::phone::GlobalOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Accepts both "--url=U" and "--url U". The first returns the text after the "="; the second
    // steps i onto the value, so the loop's own ++i then moves past it. nullptr means neither form
    // matched.
    auto value = [&](std::string_view name) -> const char* {
      if (argument.rfind(std::string(name) + "=", 0) == 0) return argv[i] + name.size() + 1;
      if (argument == name && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (argument == "--help" || argument == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("corvane-phone %s\n", corvane::base::kHelperVersion);
      return 0;
    }
    // The prefix test is only a first sieve: "--urls" gets through it, but value() returns nullptr
    // and the loop ends with that argument taken as the command name.
    if (argument.rfind("--url", 0) == 0) {
      const char* url = value("--url");
      if (!url) break;
      options.url = url;
      continue;
    }
    if (argument.rfind("--relay", 0) == 0) {
      const char* relay = value("--relay");
      if (!relay) break;
      options.relay = relay;
      continue;
    }
    if (argument.rfind("--host", 0) == 0) {
      const char* host = value("--host");
      if (!host) break;
      options.host = host;
      continue;
    }
    break;
  }
  // Nothing but global options was given, so there is no argv[i] to read as a name.
  if (i >= argc) {
    printUsage(stderr);
    return corvane::phone::kExitUsage;
  }
  const std::string name = argv[i];
  // i is below argc here, so the range is valid and simply empty when the name comes last.
  std::vector<std::string> arguments(argv + i + 1, argv + argc);
  for (const auto& command : registeredCommands()) {
    if (command.name == name) return command.run(options, arguments);
  }
  std::fprintf(stderr, "corvane-phone: unknown command %s\n\n", name.c_str());
  printUsage(stderr);
  return corvane::phone::kExitUsage;
}
