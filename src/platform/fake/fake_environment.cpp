#include "platform/fake/fake_environment.hpp"

namespace corvane::platform::fake {

FakeEnvironment::FakeEnvironment() {
  environment.runtime = &runtime;
  environment.listenerFactory = listenerFactory;
  environment.keychain = keychain;
  environment.settings = settings;
  environment.pasteboard = pasteboard;
  environment.hostInfo = hostInfo;
  environment.eventPoster = eventPoster;
  environment.displayLayout = displayLayout;
  environment.audioOutput = audioOutput;
  environment.inputSources = inputSources;
  environment.processRunner = processRunner;
  environment.workspace = workspace;
  environment.textSegmenter = textSegmenter;
  environment.power = power;
  environment.screenCapture = screenCapture;
  environment.videoEncoders = videoEncoders;
  environment.jpegEncoder = jpegEncoder;
  environment.screenshotSource = screenshotSource;
  environment.audioCapture = audioCapture;
  environment.aacEncoders = aacEncoders;
  environment.displayChanges = displayChanges;
  environment.privacy = privacy;
  environment.networkInterfaces = networkInterfaces;
}

}  // namespace corvane::platform::fake
