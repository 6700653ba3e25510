/*
 * Turns a control session's desktop requests into calls on components the server owns, and sends
 * the answers back through the session. Replies that come later run through callbacks holding the
 * session weakly, so an answer for a session that is gone is dropped. A component the server does
 * not have makes its request a silent no-op, except that a clipboard request is still answered,
 * with empty text. Nothing is kept here between messages: whatever must outlive a call is captured
 * by the task or callback that needs it.
 */
#include "host/context_handler.hpp"

#include <optional>
#include <string>

#include "base/weak.hpp"
#include "context/app_controller.hpp"
#include "context/front_app_monitor.hpp"
#include "context/laser_overlay.hpp"
#include "context/presenter_controller.hpp"
#include "context/text_focus_monitor.hpp"
#include "host/client_session.hpp"
#include "host/display_registry.hpp"
#include "host/remote_server.hpp"
#include "platform/pasteboard.hpp"

namespace corvane::host {

namespace {

// What activateApp and launchApp hear: the application's display becomes the
// active one, with the pointer at its centre, when it is another.
context::AppController::DisplayCallback followDisplay(RemoteServer& server) {
  return base::weakCallback(server.weak_from_this(), [](RemoteServer& self, std::uint32_t display) {
    // The active display is read when the callback runs, not when the application was requested,
    // so a switch made in between is taken into account.
    if (display != self.displayRegistry()->activeDisplayID()) self.selectDisplay(display);
  });
}

}  // namespace

void ContextHandler::sessionStarted(RemoteServer& server) {
  if (const auto& monitor = server.frontAppMonitor(); monitor && monitor->current()) {
    session_.send(protocol::server::FrontApp{*monitor->current()});
  }
  if (const auto& apps = server.apps()) {
    // False leaves out the installed applications; the reply then carries no installed list,
    // whatever the callback was given for it.
    apps->requestApps(false, base::weakCallback(session_.weak_from_this(),
                                                [](ClientSession& session, std::vector<protocol::AppInfo> running,
                                                   std::optional<std::vector<protocol::AppInfo>>) {
                                                  session.send(protocol::server::Apps{std::move(running), std::nullopt});
                                                }));
  }
}

void ContextHandler::handle(const protocol::client::RequestApps& message, RemoteServer& server) {
  if (!server.apps()) return;
  server.apps()->requestApps(
      message.includeInstalled,
      base::weakCallback(session_.weak_from_this(),
                         [](ClientSession& session, std::vector<protocol::AppInfo> running,
                            std::optional<std::vector<protocol::AppInfo>> installed) {
                           // The installed list is passed on as received, so "not supplied" stays
                           // distinct from an empty list.
                           session.send(protocol::server::Apps{std::move(running), std::move(installed)});
                         }));
}

void ContextHandler::handle(const protocol::client::ActivateApp& message, RemoteServer& server) {
  if (server.apps()) server.apps()->activate(message.bundleID, followDisplay(server));
}

void ContextHandler::handle(const protocol::client::LaunchApp& message, RemoteServer& server) {
  if (server.apps()) server.apps()->launch(message.path, followDisplay(server));
}

void ContextHandler::handle(const protocol::client::QuitApp& message, RemoteServer& server) {
  if (server.apps()) server.apps()->quit(message.bundleID);
}

void ContextHandler::handle(const protocol::client::SetClipboard& message, RemoteServer& server) {
  if (const auto& pasteboard = server.environment().desktop.pasteboard) pasteboard->writeText(message.text);
}

void ContextHandler::handle(const protocol::client::RequestClipboard&, RemoteServer& server) {
  const auto& pasteboard = server.environment().desktop.pasteboard;
  if (!pasteboard) {
    // Answered at once, so that a phone waiting for the text is not left without a reply.
    session_.send(protocol::server::Clipboard{""});
    return;
  }
  // The owner of the clipboard may be another program that takes its time:
  // the reply goes out when the text is there, and the main queue goes on.
  pasteboard->readText([weak = session_.weak_from_this(), main = session_.mainQueue()](std::optional<std::string> text) {
    // The session is locked only inside the main-queue task, so whichever queue delivers the text
    // never holds a reference to it. A read that yields no text is sent as an empty string, which
    // the phone cannot tell from an empty clipboard.
    main->async([weak, text = std::move(text)] {
      if (auto session = weak.lock()) session->send(protocol::server::Clipboard{text.value_or("")});
    });
  });
}

// [presenter]
void ContextHandler::handle(const protocol::client::Presenter& message, RemoteServer& server) {
  // The command is copied because the message is only a reference and may be gone when the task
  // runs. The presenter is looked up again at that point, since the server may have gone away
  // meanwhile.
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
    // The display is the one active when the task runs, so a point queued just before a display
    // switch is drawn on the new display.
    self->laser()->update(message.visible, self->displayRegistry()->activeDisplayID(), message.x, message.y);
  });
}

// The session calls this once, for a control channel and only while the server still exists. The
// laser belongs to the server and outlives the session, so it has to be hidden explicitly.
void ContextHandler::teardown(RemoteServer& server) {
  if (server.laser()) server.laser()->hide();
}

// [text focus]
void ContextHandler::noteClick(RemoteServer& server) {
  if (server.textFocusMonitor()) server.textFocusMonitor()->noteClick();
}

}  // namespace corvane::host
