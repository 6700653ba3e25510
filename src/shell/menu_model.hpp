#pragma once

// MenuModel: the menu window's logic, independent of how it is drawn. Reads
// the server's and the update checker's observable state into a MenuView,
// keeps the window's own flags (the copy confirmations that clear after
// 1.5 s, the rotation question, which permission help is open, the
// launch-at-login mirror), and carries out the window's actions by calling
// one operation of the server, the update checker or the desktop.
//
// Main queue only. Created by the application after the server and the
// update checker; holds both strongly (they live for the whole process) and
// hears them through callbacks that hold it weakly.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "host/remote_server.hpp"
#include "shell/menu_view.hpp"
#include "shell/update_checker.hpp"

namespace corvane::platform {
class LoginItem;
class Pasteboard;
}  // namespace corvane::platform

namespace corvane::shell {

// Copy confirmations ("Copied") last this long.
inline constexpr double kCopiedFeedbackSeconds = 1.5;

// Texts of the window that the page does not compute itself.
inline constexpr std::string_view kTextFocusHelp =
    "Lets the iPhone raise its keyboard when you click into a text field on this computer";

class MenuModel : public std::enable_shared_from_this<MenuModel> {
 public:
  struct Services {
    std::shared_ptr<host::RemoteServer> server;
    std::shared_ptr<UpdateChecker> updater;
    std::shared_ptr<platform::LoginItem> loginItem;
    std::shared_ptr<platform::Pasteboard> pasteboard;
    // The pairing URL as an SVG QR code (error correction M); empty when it
    // cannot be drawn.
    std::function<std::string(const std::string& text)> renderQrSvg;
  };

  MenuModel(base::Runtime& runtime, Services services);
  ~MenuModel();

  MenuModel(const MenuModel&) = delete;
  MenuModel& operator=(const MenuModel&) = delete;

  // The view changed: runs once on the main queue after a burst of changes.
  std::function<void()> onChange;
  // "Quit".
  std::function<void()> onQuitRequested;

  // Starts observing; reads the launch-at-login state.
  void start();
  // Stops observing (the server keeps no callback into the model).
  void stop();

  MenuView view() const;
  void perform(const MenuAction& action);

  // Whether any phone is connected (the tray's two icon states).
  bool anyClientConnected() const;
  // The header's status text, for the tray menu.
  std::string statusText() const;

 private:
  void changed();
  // Puts `text` on the clipboard and shows "Copied" for a moment.
  void copy(const std::string& text, bool MenuModel::*flag, base::WorkItem MenuModel::*work);
  std::string qrSvgFor(const std::string& payload) const;

  const base::QueuePtr mainQueue_;
  const Services services_;

  bool launchAtLogin_ = false;
  bool copiedCode_ = false;
  bool copiedIP_ = false;
  bool copiedRemoteID_ = false;
  bool confirmRotate_ = false;
  std::set<std::string> helpShown_;
  base::WorkItem copiedCodeWork_;
  base::WorkItem copiedIPWork_;
  base::WorkItem copiedRemoteIDWork_;

  host::RemoteServer::ObserverId observerId_ = 0;
  bool changeScheduled_ = false;
  // The QR code is drawn again only when the payload changes.
  mutable std::string qrPayload_;
  mutable std::string qrSvg_;
};

}  // namespace corvane::shell
