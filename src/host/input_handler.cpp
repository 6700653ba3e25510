/*
 * Turns a session's input messages into calls on components that are looked up from the server for
 * each message. A component may be null; its action is then skipped, but the cursor, status or
 * click bookkeeping that follows still runs. Pointer moves are answered through the rate-limited
 * sendCursorReport, volume changes with a fresh system status, and a link that can't be opened
 * with a notice.
 */
#include "host/input_handler.hpp"

#include "base/weak.hpp"
#include "host/client_session.hpp"
#include "host/remote_server.hpp"
#include "input/input_injector.hpp"
#include "system/system_actions.hpp"
#include "system/url_opener.hpp"
#include "system/volume_control.hpp"

namespace corvane::host {

namespace client = protocol::client;
namespace server = protocol::server;

namespace {

// After a volume key the system needs a moment before it reports the new
// volume.
constexpr double kVolumeKeyStatusDelay = 0.12;

}  // namespace

server::SystemStatus currentSystemStatus(RemoteServer& owner) {
  // The empty braces give SystemStatus its own member defaults, so changing those defaults changes
  // what phones see while there is no volume control.
  if (!owner.volumeControl()) return {};
  const auto volume = owner.volumeControl()->outputVolume();
  return {volume.volume, volume.isMuted};
}

server::Cursor currentCursor(RemoteServer& owner) {
  if (!owner.injector()) return {0.5, 0.5};
  const auto position = owner.injector()->normalizedCursorPosition();
  return {position.x, position.y};
}

void InputHandler::sendCursorReport(RemoteServer& server) {
  const double now = session_.runtime().clock().uptime();
  // A report that comes too soon is dropped, not postponed. With one sent at 10.000 s, a move at
  // 10.010 gets no reply, while a move at 10.020 does and starts the next interval there.
  if (now - lastCursorSentAt_ < kCursorReportInterval) return;
  lastCursorSentAt_ = now;
  session_.send(currentCursor(server));
}

// --- Pointer ---------------------------------------------------------------------

void InputHandler::handle(const client::PointerMove& message, RemoteServer& server) {
  // The move comes first because the report that follows asks the injector for the pointer's
  // position.
  if (const auto& injector = server.injector()) injector->moveBy(message.dx, message.dy);
  sendCursorReport(server);
}

void InputHandler::handle(const client::PointerTo& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->moveTo(message.x, message.y);
  // Relative and absolute moves share lastCursorSentAt_, so mixing them doesn't raise the reply
  // rate.
  sendCursorReport(server);
}

void InputHandler::handle(const client::Click& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->click(message.button, message.count);
  // The context is told after the click has been passed on, and also when there is no injector.
  session_.context().noteClick(server);
}

void InputHandler::handle(const client::MouseButton& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->setButton(message.button, message.isDown);
  // Just the release counts as a click, so a press and release are noted once and a drag is noted
  // when it ends.
  if (!message.isDown) session_.context().noteClick(server);
}

void InputHandler::handle(const client::Scroll& message, RemoteServer& server) {
  // Scrolling and pinching send no cursor report, unlike the pointer moves.
  if (const auto& injector = server.injector()) injector->scroll(message.dx, message.dy);
}

void InputHandler::handle(const client::PinchZoom& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->pinchZoom(message.delta);
}

// --- Keyboard ----------------------------------------------------------------------

void InputHandler::handle(const client::Text& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->typeText(message.text);
}

void InputHandler::handle(const client::Key& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) {
    injector->pressKey(message.keyPress.keyCode, message.keyPress.modifiers);
  }
}

void InputHandler::handle(const client::Media& message, RemoteServer& server) {
  if (const auto& injector = server.injector()) injector->pressMediaKey(message.key);
  using protocol::MediaKey;
  // These three keys alter what a system status reports; for other media keys there is nothing to
  // send back.
  if (message.key != MediaKey::volumeUp && message.key != MediaKey::volumeDown && message.key != MediaKey::mute) {
    return;
  }
  // The volume is read when the delay ends, not now. Session and server may both be gone by then,
  // so each is locked again first. Every key press schedules its own report, so three quick
  // presses give three, and they go to this session alone.
  session_.mainQueue()->asyncAfter(kVolumeKeyStatusDelay,
                                   base::weakCallback(session_.weak_from_this(), [](ClientSession& self) {
                                     if (auto owner = self.lockServer()) self.send(currentSystemStatus(*owner));
                                   }));
}

void InputHandler::handle(const client::SelectInputSource& message, RemoteServer& server) {
  server.switchInputSource(message.source);
}

// --- System ----------------------------------------------------------------------------

void InputHandler::handle(const client::System& message, RemoteServer& server) {
  if (const auto& actions = server.systemActions()) actions->perform(message.action);
}

void InputHandler::handle(const client::SetVolume& message, RemoteServer& server) {
  // The status is read back after the change, so phones receive the volume the system reports and
  // not the number that was asked for. The sender is among those who receive it.
  if (const auto& volume = server.volumeControl()) volume->setOutputVolume(message.volume);
  // Every phone's volume slider follows.
  server.broadcast(currentSystemStatus(server));
}

void InputHandler::handle(const client::RequestSystemStatus&, RemoteServer& server) {
  session_.send(currentSystemStatus(server));
}

void InputHandler::handle(const client::OpenURL& message, RemoteServer& server) {
  const auto& opener = server.urlOpener();
  // A missing opener and a failed open lead to the same notice; a link that opens gets no reply.
  if (!opener || !opener->openURL(message.url)) session_.send(server::Notice{"Couldn't open " + message.url + "."});
}

// --- Teardown ----------------------------------------------------------------------------

void InputHandler::teardown(RemoteServer& server) {
  // A phone that vanishes mid-drag must not leave a button held down.
  if (const auto& injector = server.injector()) {
    // The held state is asked of the injector, not tracked here, so a button that is already up
    // gets no stray release. Left and right are checked separately because both may be down.
    if (injector->leftDown()) injector->setButton(protocol::MouseButton::left, false);
    if (injector->rightDown()) injector->setButton(protocol::MouseButton::right, false);
  }
}

}  // namespace corvane::host
