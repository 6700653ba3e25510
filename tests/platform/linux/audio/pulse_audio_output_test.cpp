// The sound-server back end when there is no sound server.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/audio/pulse_audio_output.hpp"

namespace corvane::platform::audio {
namespace {

TEST(PulseAudioOutputTest, WithoutASoundServerTheDeviceIsAbsent) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/corvane-test-socket", 1);
  PulseAudioOutput output;
  EXPECT_EQ(output.defaultOutput(), std::nullopt);
  output.setVolume(0.3);  // does nothing, and returns
  output.setMuted(true);
  EXPECT_EQ(output.defaultOutput(), std::nullopt);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace corvane::platform::audio
