// The volume slider's view of the default output device.

#include "system/volume_control.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/fake_environment.hpp"

namespace corvane::system {
namespace {

// The control and the tests hold the same fake output, so a test rigs device, calls the control
// and then reads volumeSets and muteSets to see what was written.
class VolumeControlTest : public ::testing::Test {
 protected:
  // Has to stand above volume, whose initialiser reads env.audioOutput; members are built in
  // declaration order.
  platform::fake::FakeEnvironment env;
  VolumeControl volume{env.audioOutput};
};

TEST_F(VolumeControlTest, OutputVolumeIsClampedAndFallsBackWithoutADevice) {
  env.audioOutput->device = platform::OutputDeviceState{0.7, true};
  EXPECT_EQ(volume.outputVolume(), (OutputVolume{0.7, true}));
  env.audioOutput->device = platform::OutputDeviceState{1.4, std::nullopt};  // over-amplified, no mute switch
  EXPECT_EQ(volume.outputVolume(), (OutputVolume{1.0, false}));
  env.audioOutput->device = platform::OutputDeviceState{-0.1, false};
  EXPECT_EQ(volume.outputVolume().volume, 0.0);
  env.audioOutput->device = platform::OutputDeviceState{std::nullopt, false};  // no volume control
  EXPECT_EQ(volume.outputVolume().volume, 0.5);
  env.audioOutput->device.reset();  // no sound server
  EXPECT_EQ(volume.outputVolume(), (OutputVolume{0.5, false}));
}

TEST_F(VolumeControlTest, SettingTheVolumeClampsAndUnmutesOnlyAboveZero) {
  env.audioOutput->device = platform::OutputDeviceState{0.2, true};
  volume.setOutputVolume(1.7);
  EXPECT_EQ(env.audioOutput->volumeSets, std::vector<double>{1.0});
  EXPECT_EQ(env.audioOutput->muteSets, std::vector<bool>{false});
  EXPECT_EQ(volume.outputVolume(), (OutputVolume{1.0, false}));

  env.audioOutput->device->muted = true;
  // Clamped to 0.0 and written, but the mute switch is not touched at zero, so muteSets keeps its
  // single entry from the first call.
  volume.setOutputVolume(-0.2);
  EXPECT_EQ(env.audioOutput->volumeSets.back(), 0.0);
  EXPECT_EQ(env.audioOutput->muteSets.size(), 1u);  // mute left as it was
  // NaN compares false with both bounds, so a plain range check would let it through; it has to
  // reach the device as 0.0.
  volume.setOutputVolume(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(env.audioOutput->volumeSets.back(), 0.0);

  env.audioOutput->device = platform::OutputDeviceState{0.2, std::nullopt};  // no mute switch
  volume.setOutputVolume(0.5);
  EXPECT_EQ(env.audioOutput->muteSets.size(), 1u);

  env.audioOutput->device.reset();
  volume.setOutputVolume(0.9);
  // The writes so far are 1.0, 0.0, 0.0 for NaN and 0.5; the 0.9 adds none because there is no
  // device.
  EXPECT_EQ(env.audioOutput->volumeSets.size(), 4u);
}

TEST_F(VolumeControlTest, WithoutAnAudioServiceReadsFallBackAndWritesDoNothing) {
  VolumeControl none(nullptr);
  none.setOutputVolume(0.3);
  EXPECT_EQ(none.outputVolume(), (OutputVolume{0.5, false}));
}

}  // namespace
}  // namespace corvane::system
