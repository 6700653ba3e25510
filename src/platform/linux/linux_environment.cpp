#include "platform/linux/linux_environment.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/host_info.hpp"
#include "platform/linux/asio_runtime.hpp"
#include "platform/linux/audio/pulse_audio_capture.hpp"
#include "platform/linux/media/ffmpeg_aac_encoder.hpp"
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

  environment.listenerFactory = std::make_shared<TlsListenerFactory>(runtime);

  auto keychain = LinuxKeychain::makeDefault();
  keychain->watchForSecretService(runtime.mainQueue(), kSecretServiceWatchSeconds);
  environment.keychain = keychain;
  environment.settings = std::make_shared<JsonSettingsStore>(helperConfigDirectory());
  environment.hostInfo = std::make_shared<LinuxHostInfo>();

  // Input, displays, clipboard and the system services behind the phone's
  // remote control. The X11 ones stay null without a display.
  auto runner = std::make_shared<PosixProcessRunner>();
  environment.processRunner = runner;
  environment.workspace = std::make_shared<XdgWorkspace>(runner);
  environment.textSegmenter = std::make_shared<IcuTextSegmenter>();
  environment.audioOutput = std::make_shared<PulseAudioOutput>();
  X11EventPosterOptions posterOptions;
  posterOptions.commandKey = options.commandIsSuper ? CommandKey::super : CommandKey::control;
  environment.eventPoster = X11EventPoster::open(options.displayName, runtime.mainQueue(), runner, posterOptions);
  environment.displayLayout = X11DisplayLayout::open(options.displayName);
  environment.inputSources = XkbInputSources::open(options.displayName);
  environment.power = X11Power::open(options.displayName);
  environment.pasteboard = X11Clipboard::open(options.displayName);
  environment.systemTools.displaySleep = {"/usr/bin/xset", {"dpms", "force", "off"}};
  environment.systemTools.sleep = {"/usr/bin/systemctl", {"suspend"}};
  // No desktop has an application for the window overview; its shortcut
  // (Control + Up Arrow) is mapped to the desktop's overview key instead.
  environment.systemTools.missionControlApplication.clear();

  // Host state: privacy checks, display changes, addresses, snapshots.
  environment.privacy = std::make_shared<X11Privacy>(options.displayName, options.requestRelaunch);
  environment.displayChanges = std::make_shared<RandrDisplayChangeNotifier>(options.displayName);
  environment.networkInterfaces = std::make_shared<IfaddrsNetworkInterfaces>();
  environment.screenshotSource = std::make_shared<XcbScreenshotSource>(options.displayName);
  if (!environment.jpegEncoder) environment.jpegEncoder = std::make_shared<TurboJpegEncoder>();

  // Screen streaming: RandR monitors read through MIT-SHM with XDamage,
  // libx264/libx265 sessions.
  environment.screenCapture = std::make_shared<XcbScreenCapture>(options.displayName);
  environment.videoEncoders = std::make_shared<FfmpegVideoEncoderFactory>();

  // System audio: the default output's monitor through PulseAudio (or
  // PipeWire's pulse server), FFmpeg's AAC-LC encoder.
  environment.audioCapture = std::make_shared<audio::PulseAudioCapture>();
  environment.aacEncoders = std::make_shared<media::FfmpegAacEncoderFactory>();

  return environment;
}

std::string keychainDescription(const platform::Environment& environment) {
  if (auto keychain = std::dynamic_pointer_cast<LinuxKeychain>(environment.keychain)) return keychain->description();
  return {};
}

}  // namespace corvane::platform::sys
