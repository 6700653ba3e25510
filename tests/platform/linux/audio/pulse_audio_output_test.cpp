// The sound-server back end when there is no sound server.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/audio/pulse_audio_output.hpp"
#include "support/private_pulse_audio.hpp"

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

// The phone sets the main volume: the louder channel goes to the new level and
// the other keeps its distance from it (the balance); reading back gives the
// main volume again.
TEST(PulseAudioOutputTest, SettingTheVolumeKeepsTheBalance) {
  testing::PrivatePulseAudio pulse;
  if (!pulse.available()) GTEST_SKIP() << pulse.reason();
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  ASSERT_TRUE(pulse.pactl({"set-sink-volume", testing::PrivatePulseAudio::kSink, "40%", "80%"}));
  PulseAudioOutput output;
  auto before = output.defaultOutput();
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->volume);
  EXPECT_NEAR(*before->volume, 0.8, 0.01);

  output.setVolume(0.5);
  const auto volumes = pulse.pactl({"get-sink-volume", testing::PrivatePulseAudio::kSink});
  ASSERT_TRUE(volumes);
  EXPECT_NE(volumes->find("25%"), std::string::npos) << *volumes;
  EXPECT_NE(volumes->find("50%"), std::string::npos) << *volumes;
  auto after = output.defaultOutput();
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->volume);
  EXPECT_NEAR(*after->volume, 0.5, 0.01);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace corvane::platform::audio
