/*
 * Checks how displays are listed for the client from two sources, the capture system's content and
 * the plain screen list. With capture access the content query decides which displays appear and
 * in what order, and the screen list supplies names. Without access, or when the query fails, the
 * screen list itself is sent and the result is marked unverified. Each test changes the fake
 * screen capture and then calls enumerate(), which also checks that the answer arrives through the
 * main queue.
 */
#include "streaming/available_displays.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/fake_environment.hpp"

namespace corvane::streaming {
namespace {

using platform::CaptureDisplay;
using platform::CaptureError;
using protocol::DisplayInfo;

class AvailableDisplaysTest : public ::testing::Test {
 protected:
  AvailableDisplaysTest() {
    auto& capture = *env.screenCapture;
    capture.mainDisplay = 7;
    // The two lists differ so that the source of a result shows: the order is reversed, only this
    // one has a name, and display 12 appears only in the capture list.
    capture.screenList = {{7, 1512, 982, std::nullopt, "Built-in Retina Display"}, {9, 1920, 1080, 1920, ""}};
    capture.displays = {{9, 1920, 1080, 1920, ""}, {7, 1512, 982, 3024, ""}, {12, 2560, 1440, 5120, ""}};
  }

  DisplayEnumeration enumerate(bool access) {
    std::optional<DisplayEnumeration> result;
    availableDisplays(env.screenCapture, access, env.runtime.mainQueue(),
                      [&](DisplayEnumeration r) { result = std::move(r); });
    // The callback writes to a local by reference, so the queue has to run before this function
    // returns.
    EXPECT_FALSE(result) << "answers on the reply queue";
    env.runtime.runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(DisplayEnumeration{});
  }

  platform::fake::FakeEnvironment env;
};

TEST_F(AvailableDisplaysTest, CaptureDisplaysInTheirOrderNamedFromTheScreens) {
  const auto result = enumerate(true);
  // Unnamed displays are numbered by their place in the capture list, counting from 1: display 9
  // is first and 12 is third. The named display in between still uses up number 2.
  EXPECT_EQ(result.displays, (std::vector<DisplayInfo>{{9, "Display 1", 1920, 1080, false},
                                                       {7, "Built-in Retina Display", 1512, 982, true},
                                                       {12, "Display 3", 2560, 1440, false}}));
  EXPECT_TRUE(result.captureVerified);
  EXPECT_FALSE(result.permissionNeedsReset);
}

TEST_F(AvailableDisplaysTest, UnnamedMainDisplayIsCalledMainDisplay) {
  // Display 7 now has no name from any source. Being the main display it gets the fixed name, not
  // "Display 2".
  env.screenCapture->screenList.clear();
  const auto result = enumerate(true);
  ASSERT_EQ(result.displays.size(), 3u);
  EXPECT_EQ(result.displays[1].name, "Main Display");
}

TEST_F(AvailableDisplaysTest, WithoutCaptureTheScreenListIsSent) {
  // Numbering follows the list being sent, so display 9 is "Display 2" here though it is "Display
  // 1" in the capture order.
  const std::vector<DisplayInfo> screens{{7, "Built-in Retina Display", 1512, 982, true},
                                         {9, "Display 2", 1920, 1080, false}};
  struct Case {
    const char* name;
    bool access;
    std::optional<CaptureError> error;
    bool needsReset;
  };
  const Case cases[] = {
      {"no capture access", false, std::nullopt, false},
      {"capture declined", true, CaptureError{CaptureError::Kind::userDeclined, "declined"}, true},
      {"capture failed", true, CaptureError{CaptureError::Kind::failed, "no X server"}, false},
  };
  for (const auto& c : cases) {
    env.screenCapture->contentError = c.error;
    // The fake's counter runs on across the cases, so only the difference counts. Without access
    // the content must not be queried at all.
    const int queriesBefore = env.screenCapture->contentQueries;
    const auto result = enumerate(c.access);
    EXPECT_EQ(result.displays, screens) << c.name;
    EXPECT_FALSE(result.captureVerified) << c.name;
    EXPECT_EQ(result.permissionNeedsReset, c.needsReset) << c.name;
    EXPECT_EQ(env.screenCapture->contentQueries - queriesBefore, c.access ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::streaming
