/*
 * Checks that queued, delayed and repeating work runs only when the test drives the runtime,
 * through runUntilIdle or advance, and that time moves only with advance. The fixture owns one
 * runtime and one log, and record() builds tasks that append to that log. Times are compared as
 * differences from a start value, so the tests do not depend on where the virtual clock begins.
 */
#include "base/manual_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

class ManualRuntimeTest : public ::testing::Test {
 protected:
  ManualRuntime runtime;
  std::vector<std::string> log;
  auto record(std::string entry) {
    return [this, entry] { log.push_back(entry); };
  }
};

TEST_F(ManualRuntimeTest, RunsWorkInSubmissionOrderWithinAndAcrossQueues) {
  auto main = runtime.mainQueue();
  auto capture = runtime.makeQueue("pallimo.capture");
  main->async(record("m1"));
  capture->async(record("c1"));
  // m2 posts c2 while the runtime is already draining. The new task goes behind the others and
  // still belongs to the same runUntilIdle call, which is why it counts 4 and not 3.
  main->async([&] {
    log.push_back("m2");
    capture->async(record("c2 (posted from m2)"));
  });
  EXPECT_TRUE(log.empty()) << "nothing runs by itself";
  EXPECT_EQ(runtime.runUntilIdle(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"m1", "c1", "m2", "c2 (posted from m2)"}));
}

TEST_F(ManualRuntimeTest, IsCurrentOnlyWhileRunningOnThatQueue) {
  auto main = runtime.mainQueue();
  auto other = runtime.makeQueue("other");
  // Each flag starts at the opposite of its expected value, so a task that never ran fails the
  // test.
  bool mainSeesMain = false, mainSeesOther = true, otherSeesMain = true;
  main->async([&] {
    mainSeesMain = main->isCurrent();
    mainSeesOther = other->isCurrent();
  });
  other->async([&] { otherSeesMain = main->isCurrent(); });
  runtime.runUntilIdle();
  EXPECT_TRUE(mainSeesMain);
  EXPECT_FALSE(mainSeesOther);
  EXPECT_FALSE(otherSeesMain);
  // Between tasks the test thread is the main thread; no other thread is.
  EXPECT_TRUE(main->isCurrent());
  EXPECT_FALSE(other->isCurrent());
  bool elsewhere = true;
  std::thread([&] { elsewhere = main->isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST_F(ManualRuntimeTest, DelayedWorkFiresAtItsDueTimeInDueOrder) {
  auto main = runtime.mainQueue();
  const double start = runtime.now();
  std::vector<double> firedAt;
  main->asyncAfter(5.0, [&] { firedAt.push_back(runtime.now() - start); });
  main->asyncAfter(0.25, [&] { firedAt.push_back(runtime.now() - start); });
  EXPECT_EQ(runtime.nextPendingDelay(), 0.25);
  // Stops short of the 5.0 item: only the 0.25 one fires, and it sees its own due time, not 4.9.
  // About 0.1 is then left, compared with a tolerance because of floating-point rounding.
  runtime.advance(4.9);
  EXPECT_EQ(firedAt, (std::vector<double>{0.25}));
  EXPECT_NEAR(*runtime.nextPendingDelay(), 0.1, 1e-9);
  runtime.advance(0.1);
  ASSERT_EQ(firedAt.size(), 2u);
  EXPECT_DOUBLE_EQ(firedAt[1], 5.0);
  EXPECT_FALSE(runtime.nextPendingDelay());
}

TEST_F(ManualRuntimeTest, CancelledWorkNeverRunsAndCancelIsIdempotent) {
  auto work = runtime.mainQueue()->asyncAfter(1.0, record("cancelled"));
  runtime.mainQueue()->asyncAfter(2.0, record("kept"));
  work.cancel();
  work.cancel();
  EXPECT_EQ(runtime.nextPendingDelay(), 2.0) << "a cancelled item is not pending";
  runtime.advance(3);
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST_F(ManualRuntimeTest, RepeatingTimerFiresOnItsScheduleUntilCancelled) {
  auto queue = runtime.makeQueue("tick");
  const double start = runtime.now();
  std::vector<double> ticks;
  // Declared apart from its assignment so that the callback can capture it and cancel its own
  // timer. The first tick comes at 0.5 and the next ones 1.0 apart, so the third falls at 2.5;
  // without the cancel, advance(10) would go on ticking.
  TimerHandle timer;
  timer = queue->scheduleRepeating(0.5, 1.0, 0.1, [&] {
    ticks.push_back(runtime.now() - start);
    if (ticks.size() == 3) timer.cancel();
  });
  runtime.advance(10);
  EXPECT_EQ(ticks, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(ManualRuntimeTest, WorkPostedForNowDuringAdvanceRunsAtThatMoment) {
  auto main = runtime.mainQueue();
  const double start = runtime.now();
  double chainedAt = -1;
  // The inner task is posted when virtual time stands at 1.0 and has to run there, not at the end
  // of the 3-second advance.
  main->asyncAfter(1.0, [&] { main->async([&] { chainedAt = runtime.now() - start; }); });
  runtime.advance(3);
  EXPECT_DOUBLE_EQ(chainedAt, 1.0);
}

TEST_F(ManualRuntimeTest, ClocksFollowVirtualTime) {
  const auto& clock = runtime.clock();
  const double up = clock.uptime(), wall = clock.wallTime();
  runtime.advance(24 * 3600);
  EXPECT_DOUBLE_EQ(clock.uptime() - up, 24 * 3600);
  EXPECT_DOUBLE_EQ(clock.wallTime() - wall, 24 * 3600);
  EXPECT_DOUBLE_EQ(clock.hostTime(), clock.uptime());
}

}  // namespace
}  // namespace corvane::base
