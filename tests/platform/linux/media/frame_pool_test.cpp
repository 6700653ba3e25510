// The capture's frame pool: at most `capacity` buffers alive, memory reused
// for the same geometry, dropped on a change, and buffers that outlive the
// pool freed safely.

#include <gtest/gtest.h>

#include "platform/linux/media/frame_pool.hpp"

namespace corvane::platform::media {
namespace {

TEST(FramePoolTest, CapsLiveBuffersAndReusesTheirMemory) {
  auto pool = FramePool::create(2);
  auto a = pool->acquire(64, 48, PixelFormat::nv12);
  auto b = pool->acquire(64, 48, PixelFormat::nv12);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool->acquire(64, 48, PixelFormat::nv12)) << "the consumer holds every buffer";
  EXPECT_EQ(a->planeCount(), 2);
  EXPECT_EQ(a->plane(1).width, 32);
  EXPECT_EQ(a->plane(1).height, 24);
  EXPECT_EQ(a->plane(0).bytesPerRow % 64, 0u);
  const auto* memory = a->plane(0).data;
  a.reset();
  for (int i = 0; i < 100; ++i) {
    auto again = pool->acquire(64, 48, PixelFormat::nv12);
    ASSERT_TRUE(again);
    if (i == 0) {
      EXPECT_EQ(again->plane(0).data, memory);
    }
  }
  EXPECT_EQ(pool->allocations(), 2u) << "a running stream allocates its buffers once";
}

TEST(FramePoolTest, AGeometryChangeDropsOldMemoryAndBuffersMayOutliveThePool) {
  auto pool = FramePool::create(3);
  pool->acquire(64, 48, PixelFormat::bgra);
  EXPECT_EQ(pool->idle(), 1);
  auto other = pool->acquire(32, 32, PixelFormat::bgra);
  ASSERT_TRUE(other);
  EXPECT_EQ(pool->idle(), 0);
  EXPECT_EQ(other->plane(0).bytesPerRow, 128u);
  EXPECT_FALSE(pool->acquire(0, 10, PixelFormat::bgra));
  pool.reset();
  other->plane(0).data[0] = 1;  // still valid
  other.reset();
}

}  // namespace
}  // namespace corvane::platform::media
