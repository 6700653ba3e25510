#include "platform/linux/linux_environment.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/host_info.hpp"
#include "platform/linux/asio_runtime.hpp"
#include "platform/linux/icu_text_segmenter.hpp"
#include "platform/linux/ffmpeg_video_encoder.hpp"
#include "platform/linux/ifaddrs_network_interfaces.hpp"
#include "platform/linux/keychain_linux.hpp"
#include "platform/linux/private_file.hpp"
#include "platform/linux/process_runner.hpp"
#include "platform/linux/pulse_audio_output.hpp"
#include "platform/linux/randr_display_change_notifier.hpp"
#include "platform/linux/settings_json_store.hpp"
#include "platform/linux/tls_listener.hpp"
#include "platform/linux/turbo_jpeg_encoder.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_display_layout.hpp"
#include "platform/linux/x11_event_poster.hpp"
#include "platform/linux/x11_power.hpp"
#include "platform/linux/x11_privacy.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_screenshot_source.hpp"
#include "platform/linux/xdg_workspace.hpp"
#include "platform/linux/xkb_input_sources.hpp"

namespace corvane::platform::sys {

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

}  // namespace

platform::Environment makeLinuxEnvironment(AsioRuntime& runtime, const LinuxEnvironmentOptions& options) {
  platform::Environment environment;
  environment.runtime = &runtime;

  environment.network.listenerFactory = std::make_shared<TlsListenerFactory>(runtime);
  environment.network.networkInterfaces = std::make_shared<IfaddrsNetworkInterfaces>();

  auto keychain = LinuxKeychain::makeDefault();
  keychain->watchForSecretService(runtime.mainQueue(), kSecretServiceWatchSeconds);
  environment.storage.keychain = keychain;
  environment.storage.settings = std::make_shared<JsonSettingsStore>(helperConfigDirectory());

  // Input, displays, clipboard and the system services behind the phone's
  // remote control. The X11 ones stay null without a display.
  auto runner = std::make_shared<PosixProcessRunner>();
  auto& system = environment.system;
  system.processRunner = runner;
  system.workspace = std::make_shared<XdgWorkspace>(runner);
  system.audioOutput = std::make_shared<PulseAudioOutput>();
  system.inputSources = XkbInputSources::open(options.displayName);
  system.power = X11Power::open(options.displayName);
  system.tools.lockScreen = {"/usr/bin/loginctl", {"lock-session"}};
  system.tools.displaySleep = {"/usr/bin/xset", {"dpms", "force", "off"}};
  system.tools.sleep = {"/usr/bin/systemctl", {"suspend"}};
  // No desktop has an application for the window overview; its shortcut
  // (Control + Up Arrow) is mapped to the desktop's overview key instead.
  system.tools.missionControlApplication.clear();

  X11EventPosterOptions posterOptions;
  posterOptions.commandKey = options.commandIsSuper ? CommandKey::super : CommandKey::control;
  environment.input.eventPoster = X11EventPoster::open(options.displayName, runtime.mainQueue(), runner, posterOptions);
  environment.input.displayLayout = X11DisplayLayout::open(options.displayName);
  environment.input.displayChanges = std::make_shared<RandrDisplayChangeNotifier>(options.displayName);
  environment.input.textSegmenter = std::make_shared<IcuTextSegmenter>();

  // The desktop session: clipboard, machine name, privacy checks.
  environment.desktop.pasteboard = X11Clipboard::open(options.displayName);
  environment.desktop.hostInfo = std::make_shared<LinuxHostInfo>();
  environment.desktop.privacy = std::make_shared<X11Privacy>(options.displayName, options.requestRelaunch);

  // Screen streaming and snapshots: RandR monitors read through MIT-SHM with
  // XDamage, libx264/libx265 sessions, TurboJPEG. System audio capture joins
  // here with its PulseAudio back end.
  auto& capture = environment.capture;
  capture.screenCapture = std::make_shared<XcbScreenCapture>(options.displayName);
  capture.videoEncoders = std::make_shared<FfmpegVideoEncoderFactory>();
  capture.jpegEncoder = std::make_shared<TurboJpegEncoder>();
  capture.screenshotSource = std::make_shared<XcbScreenshotSource>(options.displayName);

  return environment;
}

std::string keychainDescription(const platform::Environment& environment) {
  if (auto keychain = std::dynamic_pointer_cast<LinuxKeychain>(environment.storage.keychain)) {
    return keychain->description();
  }
  return {};
}

}  // namespace corvane::platform::sys
