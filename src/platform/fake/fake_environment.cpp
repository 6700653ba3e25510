/*
 * Fills the groups of `environment` from the typed members, which are already built when the
 * constructor body runs. Each brace list is positional, so its order must follow the fields of its
 * group.
 */
#include "platform/fake/fake_environment.hpp"

namespace corvane::platform::fake {

FakeEnvironment::FakeEnvironment() {
  // A plain pointer into this object, valid only while the FakeEnvironment lives.
  environment.runtime = &runtime;
  environment.network = {listenerFactory, networkInterfaces};
  environment.relay = {webSockets, crypto, pathMonitor, wakeObserver};
  environment.storage = {keychain, settings};
  environment.capture = {screenCapture, audioCapture, videoEncoders, jpegEncoder, screenshotSource, aacEncoders};
  environment.input = {eventPoster, displayLayout, displayChanges, textSegmenter};
  environment.system = {audioOutput, inputSources, processRunner, workspace, power, {}};
  environment.desktop = {pasteboard, hostInfo, privacy, applications};
  environment.files = {homeFiles, fileRevealer};
  environment.context = {accessibility, windowFrames, presentation, laserWindow};
}

}  // namespace corvane::platform::fake
