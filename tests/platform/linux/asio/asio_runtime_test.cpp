#include "platform/linux/asio/asio_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace corvane::platform::asio {
namespace {

// Real threads: a strand queue stays serial and in order while the pool has
// several workers, timers fire, cancelled work does not, and the main queue
// runs on the thread that calls run().
TEST(AsioRuntimeTest, QueuesAreSerialOrderedAndTimersFire) {
  AsioRuntime runtime(3);
  auto main = runtime.mainQueue();
  auto queue = runtime.makeQueue("pallimo.test");

  constexpr int kTasks = 2000;
  std::vector<int> order;
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kTasks; ++i) {
    queue->async([&, i] {
      if (concurrent.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      concurrent.fetch_sub(1);
    });
  }
  std::atomic<bool> cancelledRan{false};
  auto cancelled = queue->asyncAfter(0.02, [&] { cancelledRan = true; });
  cancelled.cancel();

  std::atomic<int> ticks{0};
  base::TimerHandle timer = queue->scheduleRepeating(0.001, 0.005, 0.001, [&] { ++ticks; });

  const auto mainThread = std::this_thread::get_id();
  bool ranOnMain = false;
  bool isCurrentOnQueue = false;
  queue->asyncAfter(0.1, [&] {
    isCurrentOnQueue = queue->isCurrent() && !main->isCurrent();
    timer.cancel();
    main->async([&] {
      ranOnMain = std::this_thread::get_id() == mainThread && main->isCurrent();
      runtime.stop();
    });
  });
  runtime.run();

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(cancelledRan);
  EXPECT_GE(ticks.load(), 3);
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(isCurrentOnQueue);
}

}  // namespace
}  // namespace corvane::platform::asio
