#pragma once

// A small pool of frame buffers for one capture stream. The capture thread
// takes a buffer, fills it and hands it out as a PixelBuffer; when the last
// consumer lets go of that PixelBuffer the memory returns to the pool, so a
// running stream allocates its pixel memory once. The number of buffers alive
// at a time is capped (the stream's queue depth): when the consumers hold
// them all, acquire() says no and the capture skips that frame instead of
// queueing more.
//
// acquire() is called on the capture thread; buffers come back from any
// thread. The pool may be destroyed while buffers are still out: they are
// then freed instead of returned.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.hpp"

namespace corvane::platform::media {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> create(int capacity);
  ~FramePool();

  // A buffer of width x height in `format` (rows 64-byte aligned), or null
  // when `capacity` buffers are alive. Memory of another geometry that comes
  // back to the pool is dropped, so a size change costs one allocation per
  // buffer and nothing after that.
  std::shared_ptr<PixelBuffer> acquire(int width, int height, PixelFormat format);

  void setCapacity(int capacity);
  int outstanding() const;
  // Buffers kept for reuse (for tests of the no-allocation rule).
  int idle() const;
  // Slots allocated over the pool's life.
  std::uint64_t allocations() const;

 private:
  struct Slot;
  struct SlotDeleter;
  explicit FramePool(int capacity);
  void recycle(Slot* slot);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> free_;
  int capacity_;
  int outstanding_ = 0;
  std::uint64_t allocations_ = 0;
};

}  // namespace corvane::platform::media
