// corvane-relay: the reference relay service. Lets phones reach helpers that
// have remote access on, forwarding sealed frames it cannot read. Plain ws://
// is meant for loopback and tests; on the internet give it a certificate.
//
//   corvane-relay --listen HOST:PORT [--cert PEM --key PEM]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/version.hpp"
#include "relay_server.hpp"

namespace {

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: corvane-relay --listen HOST:PORT [--cert CHAIN.pem --key KEY.pem]\n"
               "       [--max-sessions-per-room N] [--max-connections-per-address N]\n"
               "       [--idle-timeout SECONDS] [--write-stall-timeout SECONDS]\n\n"
               "Forwards the sealed frames between helpers and their paired phones. Without\n"
               "--cert and --key it speaks plain ws://, which is only fit for loopback.\n"
               "PORT 0 picks a free port; the line \"Relay listening on HOST:PORT\" names it.\n");
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives the
// host "::1", without its brackets, and port 8080. The options are written after the last check,
// so a refused text leaves them as they were.
bool parseListen(std::string_view text, corvane::relay::RelayOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(text.substr(colon + 1));
  // Digits alone, and at most five of them, mean that stoul below can neither throw nor overflow.
  // "99999" still gets through here and is refused by the range check.
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(port);
  if (value > 65535) return false;
  options.host = host;
  options.port = static_cast<std::uint16_t>(value);
  return true;
}

// The text has to be used up by the number: "12x" fails because end stops at the x. Zero is
// refused too, which also covers an empty text.
bool parseCount(const char* text, std::size_t& out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (!end || *end != '\0' || value == 0) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  corvane::relay::RelayOptions options;
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Looked up before the option is known, so it is null for the last argument. The options that
    // take no value return before this matters; for the others a null value makes ok false.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (argument == "--help" || argument == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("corvane-relay %s\n", corvane::base::kHelperVersion);
      return 0;
    }
    bool ok = value != nullptr;
    if (argument == "--listen") {
      ok = ok && parseListen(value, options);
      haveListen = ok;
    } else if (argument == "--cert") {
      if (ok) options.certificateFile = value;
    } else if (argument == "--key") {
      if (ok) options.keyFile = value;
    } else if (argument == "--max-sessions-per-room") {
      ok = ok && parseCount(value, options.maxSessionsPerRoom);
    } else if (argument == "--max-connections-per-address") {
      ok = ok && parseCount(value, options.maxConnectionsPerAddress);
    } else if (argument == "--idle-timeout") {
      std::size_t seconds = 0;
      ok = ok && parseCount(value, seconds);
      options.idleSeconds = static_cast<double>(seconds);
    } else if (argument == "--write-stall-timeout") {
      std::size_t seconds = 0;
      ok = ok && parseCount(value, seconds);
      options.writeStallSeconds = static_cast<double>(seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "corvane-relay: bad argument %s\n\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
    // Steps over the value just used; without it the next round would read that value as an
    // option.
    ++i;
  }
  if (!haveListen) {
    printUsage(stderr);
    return 2;
  }
  corvane::relay::RelayServer server(options);
  // Bad arguments exit with 2, a failure to open the port or load the certificate with 1.
  if (auto error = server.start()) {
    std::fprintf(stderr, "corvane-relay: cannot listen on %s:%u: %s\n", options.host.c_str(), options.port,
                 error->c_str());
    return 1;
  }
  // The address is asked from the server rather than taken from the options, because with port 0
  // the real port is known only after start().
  std::printf("Relay listening on %s\n", server.listeningAddress().c_str());
  // Output to a pipe is buffered, so without the flush a program waiting for this line would not
  // see it while run() blocks.
  std::fflush(stdout);
  server.run();
  return 0;
}
