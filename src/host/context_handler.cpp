#include "host/context_handler.hpp"

#include <optional>
#include <string>

#include "base/weak.hpp"
#include "context/laser_overlay.hpp"
#include "context/presenter_controller.hpp"
#include "context/text_focus_monitor.hpp"
#include "host/client_session.hpp"
#include "host/display_registry.hpp"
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

// [presenter]
void ContextHandler::handle(const protocol::client::Presenter& message, RemoteServer& server) {
  session_.mainQueue()->async([weakServer = server.weak_from_this(), weakSession = session_.weak_from_this(),
                               command = message.command] {
    auto self = weakServer.lock();
    if (!self || !self->presenter()) return;
    self->presenter()->run(command, [weakSession](const protocol::PresenterState& state) {
      if (auto session = weakSession.lock()) session->send(protocol::server::PresenterState{state});
    });
  });
}

// [laser]
void ContextHandler::handle(const protocol::client::Laser& message, RemoteServer& server) {
  session_.mainQueue()->async([weakServer = server.weak_from_this(), message] {
    auto self = weakServer.lock();
    if (!self || !self->laser()) return;
    self->laser()->update(message.visible, self->displayRegistry()->activeDisplayID(), message.x, message.y);
  });
}

void ContextHandler::teardown(RemoteServer& server) {
  if (server.laser()) server.laser()->hide();
}

// [text focus]
void ContextHandler::noteClick(RemoteServer& server) {
  if (server.textFocusMonitor()) server.textFocusMonitor()->noteClick();
}

}  // namespace corvane::host
