#include "host/context_handler.hpp"

#include <optional>
#include <string>

#include "host/client_session.hpp"
#include "host/remote_server.hpp"
#include "platform/pasteboard.hpp"

namespace corvane::host {

void ContextHandler::handle(const protocol::client::SetClipboard& message, RemoteServer& server) {
  if (const auto& pasteboard = server.environment().desktop.pasteboard) pasteboard->writeText(message.text);
}

void ContextHandler::handle(const protocol::client::RequestClipboard&, RemoteServer& server) {
  std::optional<std::string> text;
  if (const auto& pasteboard = server.environment().desktop.pasteboard) text = pasteboard->readText();
  session_.send(protocol::server::Clipboard{text.value_or("")});
}

}  // namespace corvane::host
