/*
 * Lends out pixel memory and takes it back through a custom deleter. acquire moves a matching slot
 * out of the free list or makes one, counts it as outstanding, and ties it to the PixelBuffer by a
 * shared_ptr whose deleter calls recycle. One mutex guards the list, the capacity and the
 * counters, while pixel memory is allocated outside it.
 */
#include "platform/linux/media/frame_pool.hpp"

#include <cstdlib>

namespace corvane::platform::media {

namespace {

constexpr std::size_t kAlignment = 64;

// Rounds up to a multiple of 64: a BGRA row 1366 pixels wide is 5464 bytes and becomes 5504.
std::size_t alignUp(std::size_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

struct FramePool::Slot {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::bgra;
  std::size_t size = 0;
  std::uint8_t* memory = nullptr;
  std::array<PixelPlane, PixelBuffer::kMaxPlanes> planes{};
  int planeCount = 0;

  ~Slot() { std::free(memory); }

  bool matches(int w, int h, PixelFormat f) const { return width == w && height == h && format == f; }

  static std::unique_ptr<Slot> make(int w, int h, PixelFormat f) {
    auto slot = std::make_unique<Slot>();
    slot->width = w;
    slot->height = h;
    slot->format = f;
    if (f == PixelFormat::bgra) {
      slot->planes[0] = {nullptr, alignUp(static_cast<std::size_t>(w) * 4), w, h};
      slot->planeCount = 1;
    } else {
      const int cw = (w + 1) / 2;
      const int ch = (h + 1) / 2;
      slot->planes[0] = {nullptr, alignUp(static_cast<std::size_t>(w)), w, h};
      slot->planes[1] = {nullptr, alignUp(static_cast<std::size_t>(cw) * 2), cw, ch};
      slot->planeCount = 2;
    }
    std::size_t total = 0;
    for (int i = 0; i < slot->planeCount; ++i) {
      const auto& p = slot->planes[static_cast<std::size_t>(i)];
      total += p.bytesPerRow * static_cast<std::size_t>(p.height);
    }
    // Some SIMD readers (libswscale, the encoders) touch a little past the
    // last row; a spare aligned row keeps that inside the allocation.
    slot->size = alignUp(total) + kAlignment * 4;
    // aligned_alloc wants a size that is a multiple of the alignment, which alignUp plus four
    // alignments keeps.
    slot->memory = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, slot->size));
    if (!slot->memory) return nullptr;
    std::uint8_t* cursor = slot->memory;
    // Planes lie back to back, and 64-byte row multiples keep each start aligned. For 1920x1080
    // NV12, chroma begins at 1920 * 1080 = 2073600.
    for (int i = 0; i < slot->planeCount; ++i) {
      auto& p = slot->planes[static_cast<std::size_t>(i)];
      p.data = cursor;
      cursor += p.bytesPerRow * static_cast<std::size_t>(p.height);
    }
    return slot;
  }
};

struct FramePool::SlotDeleter {
  std::weak_ptr<FramePool> pool;
  void operator()(Slot* slot) const {
    // Locking keeps the pool alive until recycle returns, even if its last owner lets go
    // meanwhile.
    if (auto owner = pool.lock()) {
      owner->recycle(slot);
    } else {
      delete slot;
    }
  }
};

FramePool::FramePool(int capacity) : capacity_(capacity) {}
// Defined here because destroying the free list needs the complete Slot type.
FramePool::~FramePool() = default;

std::shared_ptr<FramePool> FramePool::create(int capacity) {
  return std::shared_ptr<FramePool>(new FramePool(capacity < 1 ? 1 : capacity));
}

std::shared_ptr<PixelBuffer> FramePool::acquire(int width, int height, PixelFormat format) {
  if (width < 1 || height < 1) return nullptr;
  std::unique_ptr<Slot> slot;
  std::vector<std::unique_ptr<Slot>> stale;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ >= capacity_) return nullptr;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->matches(width, height, format)) {
        slot = std::move(*it);
        free_.erase(it);
        break;
      }
    }
    // Nothing matched: the geometry changed and what is kept is of no use.
    if (!slot) stale.swap(free_);
    // Counted before the allocation, so that concurrent callers cannot pass the cap while the lock
    // is released; a failed allocation takes it back.
    ++outstanding_;
  }
  if (!slot) {
    slot = Slot::make(width, height, format);
    if (!slot) {
      std::lock_guard lock(mutex_);
      --outstanding_;
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    ++allocations_;
  }
  // Copied out now because release() below leaves slot null.
  const auto planes = slot->planes;
  const int planeCount = slot->planeCount;
  // The weak reference lets buffers outlive the pool without keeping it alive. It relies on the
  // pool being held by a shared_ptr, which create ensures.
  std::shared_ptr<Slot> owner(slot.release(), SlotDeleter{weak_from_this()});
  return std::make_shared<PixelBuffer>(width, height, format, planes, planeCount, std::move(owner));
}

void FramePool::recycle(Slot* raw) {
  // Declared before the lock, so a slot that is not kept is freed after the mutex is released.
  std::unique_ptr<Slot> slot(raw);
  std::lock_guard lock(mutex_);
  if (outstanding_ > 0) --outstanding_;
  // Keep only buffers that can still be handed out; at most `capacity` of them.
  if (static_cast<int>(free_.size()) < capacity_) {
    free_.push_back(std::move(slot));
  }
}

// Lowering the capacity trims idle slots, oldest first, but does not recall buffers in use;
// acquire returns null until enough of them come back.
void FramePool::setCapacity(int capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity < 1 ? 1 : capacity;
  while (static_cast<int>(free_.size()) > capacity_) free_.erase(free_.begin());
}

int FramePool::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

int FramePool::idle() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(free_.size());
}

std::uint64_t FramePool::allocations() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace corvane::platform::media
