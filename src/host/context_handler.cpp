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
  const auto& pasteboard = server.environment().desktop.pasteboard;
  if (!pasteboard) {
    session_.send(protocol::server::Clipboard{""});
    return;
  }
  // The owner of the clipboard may be another program that takes its time:
  // the reply goes out when the text is there, and the main queue goes on.
  pasteboard->readText([weak = session_.weak_from_this(), main = session_.mainQueue()](std::optional<std::string> text) {
    main->async([weak, text = std::move(text)] {
      if (auto session = weak.lock()) session->send(protocol::server::Clipboard{text.value_or("")});
    });
  });
}

}  // namespace corvane::host
