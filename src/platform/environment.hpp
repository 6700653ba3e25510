#pragma once

// Environment: every host service the system uses, handed out in one place.
// app/main.cpp builds the Linux environment (platform/linux), tests build the
// fake one (platform/fake). No component constructs a back end itself; the
// server passes each component what it needs from here.
//
// Each member is one service interface from this folder. A member that a
// build of the program does not provide stays null, and the component that
// would use it treats the service as unavailable.

#include <memory>

#include "base/runtime.hpp"
#include "platform/process_runner.hpp"

namespace corvane::platform {

class ListenerFactory;
class Keychain;
class SettingsStore;
class Pasteboard;
class HostInfo;
class ScreenCapture;
class AudioCapture;
class AacEncoderFactory;
class VideoEncoderFactory;
class JpegEncoder;
class EventPoster;
class DisplayLayout;
class AudioOutput;
class InputSources;
class Workspace;
class TextSegmenter;
class Power;
class Privacy;
class ScreenshotSource;
class NetworkInterfaces;
class DisplayChangeNotifier;

struct Environment {
  base::Runtime* runtime = nullptr;

  // Network
  std::shared_ptr<ListenerFactory> listenerFactory;

  // Identity and settings
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<SettingsStore> settings;

  // Clipboard and machine facts
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<HostInfo> hostInfo;

  // Screen capture and encoding
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<VideoEncoderFactory> videoEncoders;
  std::shared_ptr<JpegEncoder> jpegEncoder;
  std::shared_ptr<ScreenshotSource> screenshotSource;

  // System audio for streams that ask for it
  std::shared_ptr<AudioCapture> audioCapture;
  std::shared_ptr<AacEncoderFactory> aacEncoders;

  // Input, displays and the system services behind the phone's remote control
  std::shared_ptr<EventPoster> eventPoster;
  std::shared_ptr<DisplayLayout> displayLayout;
  std::shared_ptr<DisplayChangeNotifier> displayChanges;
  std::shared_ptr<AudioOutput> audioOutput;
  std::shared_ptr<InputSources> inputSources;
  std::shared_ptr<ProcessRunner> processRunner;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<TextSegmenter> textSegmenter;
  std::shared_ptr<Power> power;
  SystemTools systemTools;

  // Privacy checks and repairs; the machine's network addresses
  std::shared_ptr<Privacy> privacy;
  std::shared_ptr<NetworkInterfaces> networkInterfaces;
};

}  // namespace corvane::platform
