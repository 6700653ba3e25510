#pragma once

// InputHandler: a control session's pointer, keyboard and system messages.
// Pointer and keys go to the input injector, system buttons to the system
// actions, volume, keyboard languages and links to their system components;
// replies (cursor, systemStatus, notices) go back on the session's channel.
//
// Main queue. A member of its ClientSession, which it refers to.

#include <memory>

#include "protocol/messages.hpp"

namespace corvane::host {

class ClientSession;
class RemoteServer;

// At most one cursor reply per this many seconds of uptime.
inline constexpr double kCursorReportInterval = 0.016;

// The output volume as the phones see it ((0.5, not muted) before start).
protocol::server::SystemStatus currentSystemStatus(RemoteServer& server);
// The pointer relative to the active display ((0.5, 0.5) before start).
protocol::server::Cursor currentCursor(RemoteServer& server);

class InputHandler {
 public:
  explicit InputHandler(ClientSession& session) : session_(session) {}

  void handle(const protocol::client::PointerMove&, RemoteServer&);
  void handle(const protocol::client::PointerTo&, RemoteServer&);
  void handle(const protocol::client::Click&, RemoteServer&);
  void handle(const protocol::client::MouseButton&, RemoteServer&);
  void handle(const protocol::client::Scroll&, RemoteServer&);
  void handle(const protocol::client::PinchZoom&, RemoteServer&);
  void handle(const protocol::client::Text&, RemoteServer&);
  void handle(const protocol::client::Key&, RemoteServer&);
  void handle(const protocol::client::Media&, RemoteServer&);
  void handle(const protocol::client::System&, RemoteServer&);
  void handle(const protocol::client::SetVolume&, RemoteServer&);
  void handle(const protocol::client::RequestSystemStatus&, RemoteServer&);
  void handle(const protocol::client::SelectInputSource&, RemoteServer&);
  void handle(const protocol::client::OpenURL&, RemoteServer&);

  // The phone is gone: a button it held down is released.
  void teardown(RemoteServer& server);

 private:
  void sendCursorReport(RemoteServer& server);

  ClientSession& session_;
  double lastCursorSentAt_ = 0;
};

}  // namespace corvane::host
