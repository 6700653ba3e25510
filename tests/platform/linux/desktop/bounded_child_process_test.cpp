// Running a script with its output kept: what it printed, its exit status,
// the output limit, and a child that outlives its time limit killed.

#include "platform/linux/desktop/bounded_child_process.hpp"

#include <gtest/gtest.h>

namespace corvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChildProcessTest, KeepsOutputAndStatusWithinTheLimits) {
  auto result = runCapturingOutput({"/bin/sh", {"-c", "printf 'a b'; printf oops >&2; exit 3"}}, 20s);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardOutput, "a b");
  EXPECT_EQ(result.standardError, "oops");
  EXPECT_FALSE(result.timedOut);

  // Arguments reach the program as they are, never through a shell.
  result = runCapturingOutput({"/bin/echo", {"$HOME; rm -rf /", "'x'"}}, 20s);
  EXPECT_EQ(result.standardOutput, "$HOME; rm -rf / 'x'\n");

  result = runCapturingOutput({"/bin/sh", {"-c", "head -c 100000 /dev/zero"}}, 20s, 1000);
  EXPECT_EQ(result.exitStatus, 0) << "the child is drained past the limit";
  EXPECT_EQ(result.standardOutput.size(), 1000u);

  EXPECT_FALSE(runCapturingOutput({"/nonexistent/tool", {}}, 20s).exitStatus);
}

TEST(BoundedChildProcessTest, AChildPastItsTimeLimitIsKilled) {
  const auto result = runCapturingOutput({"/bin/sleep", {"30"}}, 200ms);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.exitStatus);
}

}  // namespace
}  // namespace corvane::platform::desktop
