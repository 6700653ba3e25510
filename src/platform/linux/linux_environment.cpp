#include "platform/linux/linux_environment.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/host_info.hpp"
#include "platform/privacy.hpp"
#include "platform/linux/a11y/atspi_accessibility.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "platform/linux/desktop/file_manager_revealer.hpp"
#include "platform/linux/desktop/logind_wake_observer.hpp"
#include "platform/linux/net/beast_web_socket.hpp"
#include "platform/linux/net/netlink_path_monitor.hpp"
#include "platform/linux/net/openssl_crypto.hpp"
#include "platform/linux/desktop/icu_text_segmenter.hpp"
#include "platform/linux/desktop/impress_automation.hpp"
#include "platform/linux/desktop/linux_application_workspace.hpp"
#include "platform/linux/media/ffmpeg_video_encoder.hpp"
#include "platform/linux/net/ifaddrs_network_interfaces.hpp"
#include "platform/linux/storage/keychain_linux.hpp"
#include "platform/linux/storage/private_file.hpp"
#include "platform/linux/desktop/process_runner.hpp"
#include "platform/linux/audio/pulse_audio_capture.hpp"
#include "platform/linux/audio/pulse_audio_output.hpp"
#include "platform/linux/media/ffmpeg_aac_encoder.hpp"
#include "platform/linux/x11/randr_display_change_notifier.hpp"
#include "platform/linux/storage/confined_home_file_system.hpp"
#include "platform/linux/storage/settings_json_store.hpp"
#include "platform/linux/net/tls_listener.hpp"
#include "platform/linux/media/turbo_jpeg_encoder.hpp"
#include "platform/linux/x11/x11_clipboard.hpp"
#include "platform/linux/x11/x11_display_layout.hpp"
#include "platform/linux/x11/x11_event_poster.hpp"
#include "platform/linux/x11/x11_laser_window.hpp"
#include "platform/linux/x11/x11_power.hpp"
#include "platform/linux/x11/x11_privacy.hpp"
#include "platform/linux/x11/x11_window_frames.hpp"
#include "platform/linux/x11/xcb_screen_capture.hpp"
#include "platform/linux/x11/xcb_screenshot_source.hpp"
#include "platform/linux/desktop/xdg_workspace.hpp"
#include "platform/linux/x11/xkb_input_sources.hpp"
#include "platform/linux/wayland/gnome_wayland_desktop.hpp"

namespace corvane::platform {

namespace {

// How often the keychain looks for a Secret Service while it keeps its items
// in the file store.
constexpr double kSecretServiceWatchSeconds = 60.0;

// The machine's name as people know it: the pretty host name of
// /etc/machine-info when one is set, else the host name.
class LinuxHostInfo final : public HostInfo {
 public:
  std::string localizedName() override {
    std::ifstream machineInfo("/etc/machine-info");
    for (std::string line; std::getline(machineInfo, line);) {
      constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
      if (line.rfind(kKey, 0) != 0) continue;
      std::string value = line.substr(kKey.size());
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }
};

// Privacy answers when no desktop back end was chosen: nothing can be posted
// or captured, and the help names the desktops the helper can use.
class NoDesktopPrivacy final : public Privacy {
 public:
  bool accessibilityGranted() override { return false; }
  bool screenCaptureGranted() override { return false; }
  std::string accessibilityHelp() const override {
    return "Helper posts input only to an X11 or a GNOME Wayland desktop. Run Helper inside an Xorg login (with "
           "DISPLAY set) or a GNOME session on Wayland, then relaunch Helper.";
  }
  std::string screenCaptureHelp() const override {
    return "Helper reads the screen only on an X11 or a GNOME Wayland desktop. Run Helper inside an Xorg login (with "
           "DISPLAY and XAUTHORITY set) or a GNOME session on Wayland, then relaunch Helper.";
  }
  std::string requestAccessibility() override { return "No desktop was found, so input cannot be posted."; }
  void resetPermission(const std::string&) override {}
};

// The services that depend on the display server, from GNOME's compositor
// instead of X11. A forced choice that cannot open leaves them null: the
// helper still pairs and serves everything else.
void useGnomeWayland(platform::Environment& environment, asio::AsioRuntime& runtime,
                     std::shared_ptr<ProcessRunner> runner, const LinuxEnvironmentOptions& options) {
  wayland::WaylandEventPosterOptions posterOptions;
  posterOptions.commandKey = options.commandIsSuper ? x11::CommandKey::super : x11::CommandKey::control;
  wayland::GnomeWaylandServices services;
  std::string error;
  wayland::openGnomeWayland(runtime.makeQueue("corvane.snapshot"), std::move(runner), posterOptions, &services,
                            &error);
  environment.input.eventPoster = services.eventPoster;
  environment.input.displayLayout = services.displayLayout;
  environment.input.displayChanges = services.displayChanges;
  environment.desktop.pasteboard = services.pasteboard;
  environment.desktop.privacy = services.privacy;
  environment.capture.screenCapture = services.screenCapture;
  environment.capture.screenshotSource = services.screenshotSource;
  environment.system.power = services.power;
  // The outputs are Mutter's: XWayland's DPMS reaches no screen. Mutter's
  // power-save mode 3 is "off"; the next input wakes them as on X11.
  environment.system.tools.displaySleep = {
      "/usr/bin/gdbus",
      {"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
       "/org/gnome/Mutter/DisplayConfig", "--method", "org.freedesktop.DBus.Properties.Set",
       "org.gnome.Mutter.DisplayConfig", "PowerSaveMode", "<int32 3>"}};
}

}  // namespace

DesktopChoice chooseDesktop(const std::string& requested) {
  std::string missing;
  if (requested == "x11") return {DesktopBackEnd::x11, "Desktop: X11"};
  if (requested == "gnome-wayland") {
    if (wayland::gnomeInterfacesPresent(&missing)) return {DesktopBackEnd::gnomeWayland, "Desktop: GNOME on Wayland"};
    return {DesktopBackEnd::none,
            "Desktop: GNOME on Wayland is not available (" + missing + "); screen streaming and input are off"};
  }
  if (wayland::inWaylandSession()) {
    if (wayland::gnomeInterfacesPresent(&missing)) return {DesktopBackEnd::gnomeWayland, "Desktop: GNOME on Wayland"};
    return {DesktopBackEnd::none, "Desktop: this Wayland desktop is not supported yet (" + missing +
                                      "); screen streaming and input are off"};
  }
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return {DesktopBackEnd::x11, "Desktop: X11"};
  return {DesktopBackEnd::none,
          "Desktop: none found (no X display in $DISPLAY, no Wayland session in $WAYLAND_DISPLAY); screen streaming "
          "and input are off"};
}

platform::Environment makeLinuxEnvironment(asio::AsioRuntime& runtime, const LinuxEnvironmentOptions& options) {
  platform::Environment environment;
  environment.runtime = &runtime;

  // Strangers on the network may hold a bounded number of descriptors; the
  // rest of the process gets everything the hard limit allows.
  net::raiseOpenFileLimit();
  net::TlsListenerFactory::Options listenerOptions;
  listenerOptions.onPairingRejected = options.onPairingRejected;
  environment.network.listenerFactory = std::make_shared<net::TlsListenerFactory>(runtime, std::move(listenerOptions));
  environment.relay.webSockets = std::make_shared<net::BeastWebSocketFactory>(runtime);
  environment.relay.crypto = std::make_shared<net::OpenSslCrypto>();
  environment.relay.pathMonitor = std::make_shared<net::NetlinkPathMonitor>();
  environment.relay.wakeObserver = std::make_shared<desktop::LogindWakeObserver>();
  environment.network.networkInterfaces = std::make_shared<net::IfaddrsNetworkInterfaces>();

  auto keychain = storage::LinuxKeychain::makeDefault();
  keychain->watchForSecretService(runtime.mainQueue(), kSecretServiceWatchSeconds);
  environment.storage.keychain = keychain;
  environment.storage.settings = std::make_shared<storage::JsonSettingsStore>(storage::helperConfigDirectory());

  // Input, displays, clipboard and the system services behind the phone's
  // remote control. The X11 ones stay null without a display.
  auto runner = std::make_shared<desktop::PosixProcessRunner>();
  auto& system = environment.system;
  system.processRunner = runner;
  system.workspace = std::make_shared<desktop::XdgWorkspace>(runner);
  system.audioOutput = std::make_shared<audio::PulseAudioOutput>();
  system.inputSources = x11::XkbInputSources::open(options.displayName);
  system.power = x11::X11Power::open(options.displayName);
  system.tools.lockScreen = {"/usr/bin/loginctl", {"lock-session"}};
  system.tools.displaySleep = {"/usr/bin/xset", {"dpms", "force", "off"}};
  system.tools.sleep = {"/usr/bin/systemctl", {"suspend"}};
  // No desktop has an application for the window overview; its shortcut
  // (Control + Up Arrow) is mapped to the desktop's overview key instead.
  system.tools.missionControlApplication.clear();

  x11::X11EventPosterOptions posterOptions;
  posterOptions.commandKey = options.commandIsSuper ? x11::CommandKey::super : x11::CommandKey::control;
  environment.input.eventPoster =
      x11::X11EventPoster::open(options.displayName, runtime.mainQueue(), runner, posterOptions);
  environment.input.displayLayout = x11::X11DisplayLayout::open(options.displayName);
  environment.input.displayChanges = std::make_shared<x11::RandrDisplayChangeNotifier>(options.displayName);
  environment.input.textSegmenter = std::make_shared<desktop::IcuTextSegmenter>();

  // The desktop session: clipboard, machine name, privacy checks, applications.
  environment.desktop.pasteboard = x11::X11Clipboard::open(options.displayName);
  environment.desktop.hostInfo = std::make_shared<LinuxHostInfo>();
  environment.desktop.privacy =
      options.desktop == DesktopBackEnd::none
          ? std::shared_ptr<Privacy>(std::make_shared<NoDesktopPrivacy>())
          : std::make_shared<x11::X11Privacy>(options.displayName);
  // The running applications from the window manager, the installed ones from
  // the desktop entries.
  environment.desktop.applications = desktop::LinuxApplicationWorkspace::open(options.displayName, runtime.mainQueue());

  // Screen streaming and snapshots: RandR monitors read through MIT-SHM with
  // XDamage, libx264/libx265 sessions, TurboJPEG.
  auto& capture = environment.capture;
  capture.screenCapture = std::make_shared<x11::XcbScreenCapture>(options.displayName);
  capture.videoEncoders = std::make_shared<media::FfmpegVideoEncoderFactory>();
  capture.jpegEncoder = std::make_shared<media::TurboJpegEncoder>();
  capture.screenshotSource = std::make_shared<x11::XcbScreenshotSource>(options.displayName);

  // System audio: the default output's monitor through PulseAudio (or
  // PipeWire's pulse server), FFmpeg's AAC-LC encoder.
  capture.audioCapture = std::make_shared<audio::PulseAudioCapture>();
  capture.aacEncoders = std::make_shared<media::FfmpegAacEncoderFactory>();

  // Built after the X11 ones so that this stays one line here; the X11
  // services it replaces are released unused.
  if (options.desktop == DesktopBackEnd::gnomeWayland) useGnomeWayland(environment, runtime, runner, options);

  // Files: the user's home, confined; reveals through the file manager.
  environment.files.homeFiles = storage::ConfinedHomeFileSystem::openForCurrentUser();
  environment.files.fileRevealer = std::make_shared<desktop::FileManagerRevealer>(runner);

  // Around the user's focus: the focused text element over AT-SPI, the front
  // window from the window manager, the laser dot.
  environment.context.accessibility = a11y::AtspiAccessibility::start();
  environment.context.presentation = std::make_shared<desktop::ImpressAutomation>();
  environment.context.windowFrames = x11::X11WindowFrames::open(options.displayName);
  environment.context.laserWindow = std::make_shared<x11::X11LaserWindow>(options.displayName);

  return environment;
}

std::string keychainDescription(const platform::Environment& environment) {
  if (auto keychain = std::dynamic_pointer_cast<storage::LinuxKeychain>(environment.storage.keychain)) {
    return keychain->description();
  }
  return {};
}

}  // namespace corvane::platform
