#pragma once

// ContextHandler: what a control session learns and changes about the
// desktop around the pointer: the clipboard, the applications (AppController,
// FrontAppMonitor), the text focus (TextFocusMonitor), the presenter remote
// (PresenterController) and the laser pointer (LaserOverlay). The clipboard
// and the applications work today; the other components plug into the marked
// empty entries, so that each of them touches this file pair only.
//
// Main queue. A member of its ClientSession.

#include "protocol/messages.hpp"

namespace corvane::host {

class ClientSession;
class RemoteServer;

class ContextHandler {
 public:
  explicit ContextHandler(ClientSession& session) : session_(session) {}

  // After the welcome sequence of a control session: frontApp (when the
  // front-app monitor has a value) and the running applications (apps,
  // running only) are sent here.
  void sessionStarted(RemoteServer& server);

  // Clipboard.
  void handle(const protocol::client::SetClipboard&, RemoteServer&);
  void handle(const protocol::client::RequestClipboard&, RemoteServer&);

  // Application controller. A display reported by activateApp or launchApp
  // becomes the active one (selectDisplay) when it is another.
  void handle(const protocol::client::RequestApps&, RemoteServer&);
  void handle(const protocol::client::ActivateApp&, RemoteServer&);
  void handle(const protocol::client::LaunchApp&, RemoteServer&);
  void handle(const protocol::client::QuitApp&, RemoteServer&);

  // [presenter] Presenter controller: the state goes back to this session.
  void handle(const protocol::client::Presenter&, RemoteServer&);
  // [laser] Laser overlay, on the active display.
  void handle(const protocol::client::Laser&, RemoteServer&);

  // A click (or a button released) was posted: the text-focus monitor's
  // noteClick goes here. [text focus]
  void noteClick(RemoteServer&);

  // The control session closed: the laser is hidden here. [laser]
  void teardown(RemoteServer&);

 private:
  ClientSession& session_;
};

}  // namespace corvane::host
