#pragma once

// Environment: every host service the system uses, handed out in one place
// and grouped by area, so that a component asks only for the group it works
// with (the injector takes InputServices, the streamer CaptureServices, the
// system actions SystemServices). app/main.cpp builds the Linux environment
// (platform/linux), tests build the fake one (platform/fake). No component
// constructs a back end itself.
//
// Each member is one service interface from this folder. A member that a
// build of the program does not provide stays null, and the component that
// would use it treats the service as unavailable.

#include <memory>

#include "base/runtime.hpp"
#include "platform/process_runner.hpp"

namespace corvane::platform {

class ListenerFactory;
class WebSocketFactory;
class Crypto;
class NetworkPathMonitor;
class WakeObserver;
class NetworkInterfaces;
class Keychain;
class SettingsStore;
class ScreenCapture;
class AudioCapture;
class AacEncoderFactory;
class VideoEncoderFactory;
class JpegEncoder;
class ScreenshotSource;
class EventPoster;
class DisplayLayout;
class DisplayChangeNotifier;
class TextSegmenter;
class AudioOutput;
class InputSources;
class Workspace;
class Power;
class Pasteboard;
class HostInfo;
class Privacy;
class HomeFileSystem;
class FileRevealer;
class ApplicationWorkspace;
class Accessibility;
class WindowFrames;
class PresentationAutomation;
class LaserWindow;

// The local listener and the machine's network addresses.
struct NetworkServices {
  std::shared_ptr<ListenerFactory> listenerFactory;
  std::shared_ptr<NetworkInterfaces> networkInterfaces;
};

// Remote access through the relay service: its sockets, the end-to-end
// sealing, and the two events after which a lost relay connection is retried
// at once (a usable network path, the machine waking).
struct RelayServices {
  std::shared_ptr<WebSocketFactory> webSockets;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<NetworkPathMonitor> pathMonitor;
  std::shared_ptr<WakeObserver> wakeObserver;
};

// Secrets and settings.
struct StorageServices {
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<SettingsStore> settings;
};

// Screen and audio capture, and the encoders behind streams and snapshots.
struct CaptureServices {
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<AudioCapture> audioCapture;
  std::shared_ptr<VideoEncoderFactory> videoEncoders;
  std::shared_ptr<JpegEncoder> jpegEncoder;
  std::shared_ptr<ScreenshotSource> screenshotSource;
  // AAC for the system audio of streams that ask for it.
  std::shared_ptr<AacEncoderFactory> aacEncoders;
};

// Synthetic input and the displays it lands on.
struct InputServices {
  std::shared_ptr<EventPoster> eventPoster;
  std::shared_ptr<DisplayLayout> displayLayout;
  std::shared_ptr<DisplayChangeNotifier> displayChanges;
  std::shared_ptr<TextSegmenter> textSegmenter;
};

// The system services behind the phone's remote control: sound, keyboard
// languages, tools and applications, power.
struct SystemServices {
  std::shared_ptr<AudioOutput> audioOutput;
  std::shared_ptr<InputSources> inputSources;
  std::shared_ptr<ProcessRunner> processRunner;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Power> power;
  SystemTools tools;
};

// The desktop session the helper runs in: its clipboard, the machine's name,
// the privacy checks and the running applications.
struct DesktopServices {
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<HostInfo> hostInfo;
  std::shared_ptr<Privacy> privacy;
  std::shared_ptr<ApplicationWorkspace> applications;
};

// The home folder the phone browses, and showing a file to the user.
struct FileServices {
  std::shared_ptr<HomeFileSystem> homeFiles;
  std::shared_ptr<FileRevealer> fileRevealer;
};

// What the phone learns and drives around the user's focus: the focused text
// element, the front window, the presentation application, the laser dot.
struct ContextServices {
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<WindowFrames> windowFrames;
  std::shared_ptr<PresentationAutomation> presentation;
  std::shared_ptr<LaserWindow> laserWindow;
};

struct Environment {
  base::Runtime* runtime = nullptr;
  NetworkServices network;
  RelayServices relay;
  StorageServices storage;
  CaptureServices capture;
  InputServices input;
  SystemServices system;
  DesktopServices desktop;
  FileServices files;
  ContextServices context;
};

}  // namespace corvane::platform
