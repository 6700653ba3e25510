/*
 * Bundles a test's whole platform into one object. The same fakes are reachable in two ways:
 * through the typed members, where a test scripts and inspects them, and through `environment`,
 * where the component meets them as platform services. State set on a member therefore shows up in
 * the component's next call. Declaration order matters: the runtime comes first because a fake
 * takes its clock, and `environment` comes last, so it is destroyed before what it refers to.
 */
#pragma once

// FakeEnvironment: a manual runtime (virtual time) and one fake of every
// platform service, handed out through a platform::Environment. Tests build
// one, script the fakes through its typed members, and give `environment` to
// the component under test. Everything runs on the test thread.
//
// Adding a service: a typed member below, and one line in the constructor
// that puts it into `environment`.

#include <memory>

#include "base/manual_runtime.hpp"
#include "platform/environment.hpp"
#include "platform/fake/fake_aac_encoder.hpp"
#include "platform/fake/fake_accessibility.hpp"
#include "platform/fake/fake_application_workspace.hpp"
#include "platform/fake/fake_audio_capture.hpp"
#include "platform/fake/fake_audio_output.hpp"
#include "platform/fake/fake_crypto.hpp"
#include "platform/fake/fake_network_path_monitor.hpp"
#include "platform/fake/fake_web_socket.hpp"
#include "platform/fake/fake_display_change_notifier.hpp"
#include "platform/fake/fake_display_layout.hpp"
#include "platform/fake/fake_event_poster.hpp"
#include "platform/fake/fake_home_file_system.hpp"
#include "platform/fake/fake_host_info.hpp"
#include "platform/fake/fake_input_sources.hpp"
#include "platform/fake/fake_jpeg_encoder.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_laser_window.hpp"
#include "platform/fake/fake_listener.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_pasteboard.hpp"
#include "platform/fake/fake_power.hpp"
#include "platform/fake/fake_presentation_automation.hpp"
#include "platform/fake/fake_privacy.hpp"
#include "platform/fake/fake_process_runner.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/fake/fake_screenshot_source.hpp"
#include "platform/fake/fake_settings_store.hpp"
#include "platform/fake/fake_text_segmenter.hpp"
#include "platform/fake/fake_video_encoder.hpp"
#include "platform/fake/fake_workspace.hpp"

namespace corvane::platform::fake {

// Each instance makes its own fakes, so no recorded calls or scripted answers carry over between
// tests that build their own.
struct FakeEnvironment {
  FakeEnvironment();
  // A copy would share the fakes, and its `environment.runtime` and the event poster's clock would
  // still point into the source object, so copying is ruled out. Declaring these also suppresses
  // the implicit moves.
  FakeEnvironment(const FakeEnvironment&) = delete;
  FakeEnvironment& operator=(const FakeEnvironment&) = delete;

  // Must stay above the fakes: members are built in declaration order and destroyed in reverse, so
  // the clock exists before the event poster takes its address and outlives this struct's own
  // references to the fakes.
  base::ManualRuntime runtime;

  std::shared_ptr<FakeListenerFactory> listenerFactory = std::make_shared<FakeListenerFactory>();
  std::shared_ptr<FakeWebSocketFactory> webSockets = std::make_shared<FakeWebSocketFactory>();
  std::shared_ptr<FakeCrypto> crypto = std::make_shared<FakeCrypto>();
  std::shared_ptr<FakeNetworkPathMonitor> pathMonitor = std::make_shared<FakeNetworkPathMonitor>();
  std::shared_ptr<FakeWakeObserver> wakeObserver = std::make_shared<FakeWakeObserver>();
  // Starts empty: a read answers notFound until a test fills `items`, scripts a result or
  // something writes the account.
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FakeSettingsStore> settings = std::make_shared<FakeSettingsStore>();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeHostInfo> hostInfo = std::make_shared<FakeHostInfo>();
  std::shared_ptr<FakeApplicationWorkspace> applications = std::make_shared<FakeApplicationWorkspace>();
  // Gets the runtime's clock so that events are stamped with virtual time; without a clock every
  // event would be recorded at 0. The poster keeps the bare pointer, so it must not be used after
  // this struct is gone.
  std::shared_ptr<FakeEventPoster> eventPoster = std::make_shared<FakeEventPoster>(&runtime.clock());
  // Starts with one 1920x1080 display, id 1, and the pointer at its centre (960, 540).
  std::shared_ptr<FakeDisplayLayout> displayLayout = std::make_shared<FakeDisplayLayout>();
  std::shared_ptr<FakeAudioOutput> audioOutput = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<FakeInputSources> inputSources = std::make_shared<FakeInputSources>();
  std::shared_ptr<FakeProcessRunner> processRunner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeTextSegmenter> textSegmenter = std::make_shared<FakeTextSegmenter>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();

  std::shared_ptr<FakeScreenCapture> screenCapture = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeAudioCapture> audioCapture = std::make_shared<FakeAudioCapture>();
  std::shared_ptr<FakeVideoEncoderFactory> videoEncoders = std::make_shared<FakeVideoEncoderFactory>();
  std::shared_ptr<FakeJpegEncoder> jpegEncoder = std::make_shared<FakeJpegEncoder>();
  std::shared_ptr<FakeScreenshotSource> screenshotSource = std::make_shared<FakeScreenshotSource>();
  std::shared_ptr<FakeAacEncoderFactory> aacEncoders = std::make_shared<FakeAacEncoderFactory>();

  // reportChange() does nothing until the component has called start(), and again after stop().
  std::shared_ptr<FakeDisplayChangeNotifier> displayChanges = std::make_shared<FakeDisplayChangeNotifier>();
  std::shared_ptr<FakePrivacy> privacy = std::make_shared<FakePrivacy>();
  std::shared_ptr<FakeNetworkInterfaces> networkInterfaces = std::make_shared<FakeNetworkInterfaces>();
  // Starts with only the home folder, /home/user, and its parent. Temporary files refer back to
  // this object, so they must be destroyed before it.
  std::shared_ptr<FakeHomeFileSystem> homeFiles = std::make_shared<FakeHomeFileSystem>();
  // Declared together with the home file system, so it has no include of its own.
  std::shared_ptr<FakeFileRevealer> fileRevealer = std::make_shared<FakeFileRevealer>();

  std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeWindowFrames> windowFrames = std::make_shared<FakeWindowFrames>();
  std::shared_ptr<FakePresentationAutomation> presentation = std::make_shared<FakePresentationAutomation>();
  std::shared_ptr<FakeLaserWindow> laserWindow = std::make_shared<FakeLaserWindow>();

  // Filled with the members above, group by group.
  Environment environment;
};

}  // namespace corvane::platform::fake
