// corvane-helper: the composition root. Builds the Linux environment and the
// server, prints the status line and, once the listener is ready, the pairing
// URL and its QR code; runs until SIGINT or SIGTERM, then closes every
// session and withdraws the listener and its advertisement. SIGUSR1 rotates
// the pairing (a new code: every phone must pair again), as the window's
// "Generate new code" does. SIGHUP relaunches, as the window's Relaunch does:
// the helper shuts down as for SIGTERM, so that its port is free, and then
// executes itself anew with the same arguments.
//
// The menu window is a page the helper serves on the loopback interface; its
// address (with a token made for this run) is printed as "Menu window:" and
// opened in the default browser with --open-window, or from the tray icon
// where the desktop has a tray. The update checker runs from here too.
//
// The state (keychain file store, settings) follows XDG_DATA_HOME,
// XDG_CONFIG_HOME and HOME. Nothing is logged; the only secret printed is the
// pairing URL, which is what the user runs the helper to see.

#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/inert_text.hpp"
#include "base/version.hpp"
#include "base/weak.hpp"
#include "host/host_factories.hpp"
#include "host/permission_monitor.hpp"
#include "host/remote_server.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/linux_environment.hpp"
#include "platform/linux/desktop/qr_svg.hpp"
#include "platform/linux/desktop/qr_terminal.hpp"
#include "platform/linux/desktop/tray_icon.hpp"
#include "platform/linux/desktop/xdg_autostart_login_item.hpp"
#include "platform/linux/net/https_fetcher.hpp"
#include "platform/linux/web/menu_web_server.hpp"
#include "platform/process_runner.hpp"
#include "shell/menu_model.hpp"
#include "shell/update_checker.hpp"
#include "platform/linux/x11/virtual_display.hpp"
#include "platform/settings_store.hpp"
#include "protocol/protocol_constants.hpp"
#include "transport/relay/mac_relay_bridge.hpp"

namespace {

using namespace corvane;

// How long the shutdown lets closing sessions finish before the server goes.
constexpr double kShutdownGraceSeconds = 0.3;

constexpr const char* kUsage =
    "Usage: corvane-helper [--headless] [--desktop x11|gnome-wayland] [--open-window]\n"
    "                      [--command-key control|super] [--remote-access on|off]\n"
    "                      [--relay-url URL] [--help] [--version]\n"
    "\n"
    "Lets a paired phone control this computer. Prints the pairing URL and its\n"
    "QR code once the local listener is ready; scan it with the phone app.\n"
    "\n"
    "The menu window is a local web page; its address is printed as \"Menu\n"
    "window:\". --open-window opens it in the default browser. Where the desktop\n"
    "has a tray, the tray icon's menu opens it too.\n"
    "\n"
    "--headless runs a private virtual X display (Xvfb) instead of $DISPLAY.\n"
    "--desktop chooses the display server's back end; without it a GNOME\n"
    "Wayland session is used where one runs, else the X display in $DISPLAY.\n"
    "--command-key chooses the key that the phone's Command key presses:\n"
    "Control (the default, as Linux shortcuts expect) or Super.\n"
    "--remote-access switches reaching this computer through the relay service\n"
    "on or off, as the window's switch does; the setting is kept.\n"
    "--relay-url sets the relay service (an http or https URL) and keeps it.\n"
    "\n"
    "Signals: SIGINT or SIGTERM stop the helper; SIGUSR1 generates a new pairing\n"
    "code (every paired phone must pair again); SIGHUP restarts the helper.\n"
    "\n"
    "State lives under $XDG_DATA_HOME/corvane-helper (or ~/.local/share) and\n"
    "$XDG_CONFIG_HOME/corvane-helper (or ~/.config); secrets go to the Secret\n"
    "Service when one runs.\n";

// Prints what changed in the server's state: the status line, and the pairing
// URL with its QR code whenever the listener is ready with a new URL.
class StatusPrinter {
 public:
  explicit StatusPrinter(const host::RemoteServer& server) : server_(server) {}

  void update() {
    const std::string& status = server_.status();
    const bool ready = status.rfind(host::kStatusReadyPrefix, 0) == 0;
    const std::string url = ready ? server_.pairingPayloadText() : std::string();
    if (status != lastStatus_ || (ready && url != lastURL_)) {
      std::printf("%s\n", status.c_str());
      lastStatus_ = status;
    }
    const std::string relay = transport::relay::relayStateText(server_.relayState());
    if (relay != lastRelay_) {
      std::printf("Remote access: %s\n", relay.c_str());
      lastRelay_ = relay;
    }
    if (ready && url != lastURL_) {
      std::printf("Pairing URL: %s\n%s", url.c_str(), platform::desktop::renderTerminalQrCode(url).c_str());
      lastURL_ = url;
    }
    std::string clients;
    for (const auto& client : server_.connectedClients()) {
      clients += clients.empty() ? "" : ", ";
      // A device name is the phone's own text: nothing in it may act on the
      // terminal or start a line of its own.
      clients += base::inertText(client.name);
    }
    if (clients != lastClients_) {
      std::printf("Connected phones: %s\n", clients.empty() ? "none" : clients.c_str());
      lastClients_ = clients;
    }
    if (server_.permissionMonitor()->accessibilityStatus() != lastAccessibility_) {
      lastAccessibility_ = server_.permissionMonitor()->accessibilityStatus();
      if (!lastAccessibility_.empty()) std::printf("Input: %s\n", lastAccessibility_.c_str());
    }
    std::fflush(stdout);
  }

 private:
  const host::RemoteServer& server_;
  std::string lastAccessibility_;
  std::string lastStatus_;
  std::string lastRelay_;
  std::string lastURL_;
  std::string lastClients_;
};

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool commandIsSuper = false;
  std::optional<bool> remoteAccess;
  std::optional<std::string> relayURL;
  std::string desktopOption;
  bool openWindow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--headless") {
      headless = true;
      continue;
    }
    if (argument == "--open-window") {
      openWindow = true;
      continue;
    }
    if (argument == "--command-key" && i + 1 < argc) {
      const std::string_view key = argv[++i];
      if (key != "control" && key != "super") {
        std::fprintf(stderr, "corvane-helper: --command-key takes control or super, not %s\n", argv[i]);
        return 2;
      }
      commandIsSuper = key == "super";
      continue;
    }
    if (argument == "--remote-access" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value != "on" && value != "off") {
        std::fprintf(stderr, "corvane-helper: --remote-access takes on or off, not %s\n", argv[i]);
        return 2;
      }
      remoteAccess = value == "on";
      continue;
    }
    if (argument == "--relay-url" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
        std::fprintf(stderr, "corvane-helper: --relay-url takes an http or https URL, not %s\n", argv[i]);
        return 2;
      }
      relayURL = std::string(value);
      continue;
    }
    if (argument == "--desktop" && i + 1 < argc) {
      desktopOption = argv[++i];
      if (desktopOption != "x11" && desktopOption != "gnome-wayland") {
        std::fprintf(stderr, "corvane-helper: --desktop takes x11 or gnome-wayland, not %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version" || argument == "-V") {
      std::printf("corvane-helper %s\n", base::kHelperVersion);
      return 0;
    }
    std::fprintf(stderr, "corvane-helper: unknown option %s\n\n%s", argv[i], kUsage);
    return 2;
  }

  // Signals are taken by one watcher thread; every other thread (the runtime's
  // pool included) inherits the mask, so none is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (headless && desktopOption == "gnome-wayland") {
    std::fprintf(stderr, "corvane-helper: --headless runs an X display; it cannot go with --desktop gnome-wayland\n");
    return 2;
  }
  const platform::DesktopChoice desktop =
      headless ? platform::DesktopChoice{platform::DesktopBackEnd::x11, "Desktop: X11"}
               : platform::chooseDesktop(desktopOption);

  // The X display comes first: every X11 service opens it. Without one the
  // helper still pairs and serves what needs no display.
  std::unique_ptr<platform::x11::VirtualDisplay> virtualDisplay;
  if (std::string error; desktop.backEnd == platform::DesktopBackEnd::x11 &&
                         !platform::x11::prepareHelperDisplay(headless, &virtualDisplay, nullptr, &error)) {
    std::fprintf(stderr, "corvane-helper: %s\n", error.c_str());
    if (headless) return 1;
    std::fprintf(stderr, "corvane-helper: continuing without screen streaming and input.\n");
  }

  platform::asio::AsioRuntime runtime;
  const base::QueuePtr mainQueue = runtime.mainQueue();

  // A relaunch (SIGHUP, or the window through the server) shuts down like
  // SIGTERM; the new instance is started once everything here is released.
  bool relaunchRequested = false;
  std::function<void()> shutdown;
  const std::function<void()> requestRelaunch = [mainQueue, &relaunchRequested, &shutdown] {
    mainQueue->async([&relaunchRequested, &shutdown] {
      relaunchRequested = true;
      if (shutdown) shutdown();
    });
  };
  platform::LinuxEnvironmentOptions options;
  options.desktop = desktop.backEnd;
  options.commandIsSuper = commandIsSuper;
  // Reported once per burst and address; the code that was tried is never seen.
  options.onPairingRejected = [](const std::string& address, int failures) {
    std::printf("Pairing code rejected from %s (%d times)\n", base::inertText(address).c_str(), failures);
    std::fflush(stdout);
  };
  const platform::Environment environment = platform::makeLinuxEnvironment(runtime, options);
  // Stored before the server starts, which reads them as the window's switch
  // and the settings file would have left them.
  if (const auto& settings = environment.storage.settings) {
    if (relayURL) settings->setString(std::string(protocol::kRelayBaseURLKey), *relayURL);
    if (remoteAccess) settings->setBool(std::string(protocol::kRemoteAccessEnabledKey), *remoteAccess);
  }

  // The update checker comes first, then the server, which tells it of
  // phones that speak a newer protocol.
  auto updater = std::make_shared<shell::UpdateChecker>(
      runtime, std::make_shared<platform::net::HttpsFetcher>(runtime), environment.system.workspace,
      environment.storage.settings,
      shell::UpdateCheckerConfig{base::kHelperVersion, shell::parseBuildNumber(CORVANE_BUILD_NUMBER),
                                 CORVANE_UPDATE_FEED_URL, CORVANE_PRODUCT_PAGE_URL});
  auto server = std::make_shared<host::RemoteServer>(environment, host::defaultHostFactories(environment));
  server->onRelaunchRequested = requestRelaunch;
  server->onNewerClientProtocol = [mainQueue, weakUpdater = std::weak_ptr<shell::UpdateChecker>(updater)](
                                      std::int64_t version) {
    mainQueue->async([weakUpdater, version] {
      if (auto checker = weakUpdater.lock()) checker->handleNewerClientProtocol(version);
    });
  };
  StatusPrinter printer(*server);

  // The menu window: its logic, the page server, and the tray icon.
  auto menu = std::make_shared<shell::MenuModel>(
      runtime, shell::MenuModel::Services{server, updater, std::make_shared<platform::desktop::XdgAutostartLoginItem>(),
                                          environment.desktop.pasteboard, [](const std::string& text) {
                                            return platform::desktop::renderQrCodeSvg(text);
                                          }});
  auto window = platform::web::MenuWebServer::create(runtime);
  std::unique_ptr<platform::desktop::TrayIcon> tray;
  const auto openMenuWindow = [&environment, &window] {
    if (environment.system.processRunner && window) {
      environment.system.processRunner->launch({"/usr/bin/xdg-open", {window->url()}});
    }
  };

  mainQueue->async([&] {
    std::printf("Corvane Helper %s\n", base::kHelperVersion);
    std::printf("%s\n", desktop.status.c_str());
    if (auto keychain = platform::keychainDescription(environment); !keychain.empty()) {
      std::printf("Keychain: %s\n", keychain.c_str());
    }
    std::fflush(stdout);
    // Print once the change that notified has run to its end: a rotation
    // publishes the new code before it replaces the listener, and only then
    // does the status say whether a pairing URL can be offered.
    auto printScheduled = std::make_shared<bool>(false);
    server->addObserver([&printer, &server, mainQueue, printScheduled] {
      if (*printScheduled) return;
      *printScheduled = true;
      mainQueue->async([&printer, &server, printScheduled] {
        *printScheduled = false;
        if (server) printer.update();
      });
    });
    server->start();
    printer.update();
    updater->startSchedule();

    menu->onChange = [&menu, &window, &tray] {
      if (!menu) return;
      if (window) window->publish(shell::menuViewJson(menu->view()));
      if (tray) tray->update(menu->anyClientConnected(), menu->statusText());
    };
    menu->onQuitRequested = [&shutdown] {
      if (shutdown) shutdown();
    };
    window->onAction = [&menu](const std::string& name, const std::string& value) {
      if (auto action = shell::parseMenuAction(name, value); action && menu) menu->perform(*action);
    };
    menu->start();
    std::string error;
    if (window->start(&error)) {
      window->publish(shell::menuViewJson(menu->view()));
      std::printf("Menu window: %s\n", window->url().c_str());
      std::fflush(stdout);
      if (openWindow) openMenuWindow();
    } else {
      std::fprintf(stderr, "corvane-helper: no menu window: %s\n", error.c_str());
      window.reset();
    }
    tray = platform::desktop::TrayIcon::create(
        mainQueue, {openMenuWindow,
                    [&menu, &openMenuWindow] {
                      // With a phone connected the window asks first.
                      if (!menu) return;
                      menu->perform({shell::MenuAction::Kind::generateNewCode, {}, false});
                      if (menu->view().confirmRotate) openMenuWindow();
                    },
                    [&shutdown] {
                      if (shutdown) shutdown();
                    }});
    if (tray) tray->update(menu->anyClientConnected(), menu->statusText());
  });

  bool stopping = false;
  shutdown = [&] {
    if (stopping) return;
    stopping = true;
    std::printf("Stopping\n");
    std::fflush(stdout);
    menu->stop();
    if (window) window->stop();
    tray.reset();
    server->disconnectAll();
    mainQueue->asyncAfter(kShutdownGraceSeconds, [&] {
      menu.reset();
      window.reset();
      updater.reset();
      server.reset();
      runtime.stop();
    });
  };

  std::thread watcher([&signals, mainQueue, &shutdown, &server, &requestRelaunch, &stopping] {
    bool terminating = false;
    for (;;) {
      int signo = 0;
      if (sigwait(&signals, &signo) != 0) continue;
      if (signo == SIGHUP) {
        if (!terminating) {
          mainQueue->async([&requestRelaunch, &stopping] {
            if (!stopping) requestRelaunch();
          });
        }
        continue;
      }
      if (signo == SIGUSR1) {
        if (!terminating) {
          mainQueue->async([&server, &stopping] {
            if (server && !stopping) server->rotatePairing();
          });
        }
        continue;
      }
      // A second interrupt while shutting down ends the process at once.
      if (terminating) std::_Exit(130);
      terminating = true;
      mainQueue->async([&shutdown] { shutdown(); });
    }
  });
  watcher.detach();

  runtime.run();

  if (relaunchRequested) {
    // The server is gone and its port closed. The private X server goes too
    // (the new instance starts its own), and no descriptor of this instance
    // may leak into the next one. Signals stay blocked: one that arrives now
    // waits for the new instance's watcher.
    virtualDisplay.reset();
    std::printf("Relaunching\n");
    std::fflush(stdout);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "corvane-helper: cannot relaunch: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
