// corvane-phone session: a control (or video) session driven through stdin and
// stdout, for people probing a helper and for the end-to-end tests. Each stdin
// line is one ClientMessage in JSON; a line that is not a valid message is sent
// as it is (kind 1), so the host's decoder can be probed. Every ServerMessage
// received is written as one JSON line, every binary packet as
// {"packet":{"kind":K,"bytes":N}}.
//
// Lines that start with "/" are the application switcher's commands (see
// app_commands.hpp): /apps [all], /activate ID, /launch PATH, /quit ID. Every
// `apps` message is then also listed readably on stderr, and with
// --icons FOLDER the icons are saved there as PNG files.
//
// "/presenter next|previous|start|stop|refresh", "/laser X Y", "/laser hide"
// and "/click [left|right] [COUNT]" send those messages (see
// session_shorthand.hpp), and every `textFocus` is also written readably on
// stderr.

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <iostream>
#include <string>
#include <thread>

#include "app_commands.hpp"
#include "phone_command.hpp"
#include "phone_link.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "protocol/json_codec.hpp"
#include "session_shorthand.hpp"

namespace corvane::phone {

namespace {

constexpr const char* kUsage =
    "session [--role control|video] [--name NAME] [--linger SECONDS] [--icons FOLDER] [--protocol-version N]";

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "text focus: editing, caret 12.0% 30.5% (h 2.1%), window ..., tap 3"
void describeTextFocus(const protocol::TextFocusInfo& info) {
  auto percent = [](double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", v * 100);
    return std::string(buffer);
  };
  std::string line = std::string("text focus: ") + (info.editing ? "editing" : "not editing");
  if (info.caretX && info.caretY) {
    line += ", caret " + percent(*info.caretX) + " " + percent(*info.caretY);
    if (info.caretHeight) line += " (h " + percent(*info.caretHeight) + ")";
  }
  if (info.windowX && info.windowY && info.windowWidth && info.windowHeight) {
    line += ", window " + percent(*info.windowX) + " " + percent(*info.windowY) + " " + percent(*info.windowWidth) +
            " x " + percent(*info.windowHeight);
  }
  if (info.tapSequence) line += ", tap " + std::to_string(*info.tapSequence);
  std::fprintf(stderr, "%s\n", line.c_str());
}

int runSession(const GlobalOptions& global, const std::vector<std::string>& arguments) {
  auto options = linkOptionsFrom(global);
  if (!options) return kExitUsage;
  double lingerSeconds = 0.5;
  std::optional<std::string> iconFolder;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--role" && hasValue) {
      const std::string& role = arguments[++i];
      if (role == "control") {
        options->role = protocol::ChannelRole::control;
      } else if (role == "video") {
        options->role = protocol::ChannelRole::video;
      } else {
        printError("unknown role " + role);
        return kExitUsage;
      }
    } else if (argument == "--icons" && hasValue) {
      iconFolder = arguments[++i];
    } else if (argument == "--name" && hasValue) {
      options->deviceName = arguments[++i];
    } else if (argument == "--protocol-version" && hasValue) {
      try {
        options->protocolVersion = std::stoll(arguments[++i]);
      } catch (const std::exception&) {
        printError("--protocol-version needs a whole number");
        return kExitUsage;
      }
    } else if (argument == "--linger" && hasValue) {
      try {
        lingerSeconds = std::stod(arguments[++i]);
      } catch (const std::exception&) {
        lingerSeconds = -1;
      }
      if (!(lingerSeconds >= 0)) {
        printError("--linger needs a number of seconds");
        return kExitUsage;
      }
    } else {
      printError(std::string("usage: corvane-phone --url URL ") + kUsage);
      return kExitUsage;
    }
  }

  platform::asio::AsioRuntime runtime;
  const base::QueuePtr queue = runtime.mainQueue();
  auto link = std::make_shared<PhoneLink>(runtime, queue, *options);
  int exitCode = 0;

  // Once a person used the application commands (or asked for icons), the
  // applications are also listed for reading.
  auto listApps = std::make_shared<std::atomic<bool>>(iconFolder.has_value());
  link->onMessage = [listApps, iconFolder](protocol::ServerMessage message) {
    if (auto text = protocol::encodeServerMessage(message)) writeLine(*text);
    if (const auto* apps = std::get_if<protocol::server::Apps>(&message); apps && listApps->load()) {
      const std::string listing = describeApps(*apps, iconFolder);
      std::fwrite(listing.data(), 1, listing.size(), stderr);
    }
    if (const auto* focus = std::get_if<protocol::server::TextFocus>(&message)) describeTextFocus(focus->info);
  };
  link->onPacket = [](std::uint8_t kind, base::SharedBuffer payload) {
    writeLine("{\"packet\":{\"kind\":" + std::to_string(kind) + ",\"bytes\":" + std::to_string(payload.size()) + "}}");
  };
  link->onClose = [&](std::optional<transport::TransportError> error) {
    if (auto reason = closeReason(error)) printError(*reason);
    exitCode = exitCodeFor(error);
    runtime.stop();
  };
  link->onReady = [&, queue, weak = std::weak_ptr<PhoneLink>(link)] {
    // stdin is read on a thread of its own; each line hops to the link's
    // queue, so the channel sees them in order after the hello.
    std::thread([queue, weak, lingerSeconds, listApps] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        queue->async([weak, line, listApps] {
          auto self = weak.lock();
          if (!self) return;
          if (line.front() == '/') {
            std::string error;
            if (auto shorthand = parseShorthand(std::string_view(line).substr(1))) {
              self->channel().send(std::move(*shorthand));
            } else if (auto command = parseAppCommand(line, &error)) {
              listApps->store(true);
              self->channel().send(std::move(*command));
            } else {
              printError(error);
            }
          } else if (auto message = protocol::decodeClientMessage(line)) {
            self->channel().send(std::move(*message));
          } else {
            self->channel().sendPacket(1, base::SharedBuffer::copyOf(line), nullptr);
          }
        });
      }
      // Let the answers to the last lines arrive before closing.
      queue->async([queue, weak, lingerSeconds] {
        queue->asyncAfter(lingerSeconds, [weak] {
          if (auto self = weak.lock()) self->channel().close();
        });
      });
    }).detach();
  };

  link->start();
  runtime.run();
  return exitCode;
}

}  // namespace

static CommandRegistration registration{"session", kUsage, &runSession};

}  // namespace corvane::phone
