/*
 * Builds shared byte buffers and exposes the spare room in front of their payload. A buffer is a
 * reference-counted vector plus an offset and a size, so copies share the bytes. A sender fills
 * the span from claimFrame, then takes expandedToFrame as the view to write.
 */
#include "base/bytes.hpp"

#include <algorithm>

namespace corvane::base {

SharedBuffer::SharedBuffer(Bytes bytes)
    : storage_(std::make_shared<Bytes>(std::move(bytes))), offset_(0), size_(storage_->size()) {}

SharedBuffer SharedBuffer::withHeadroom(Bytes storage, std::size_t headroom) {
  SharedBuffer buffer;
  // Clamped so the size below cannot wrap; excess headroom leaves an empty payload.
  headroom = std::min(headroom, storage.size());
  buffer.storage_ = std::make_shared<Bytes>(std::move(storage));
  buffer.offset_ = headroom;
  buffer.size_ = buffer.storage_->size() - headroom;
  return buffer;
}

SharedBuffer SharedBuffer::copyOf(std::span<const std::uint8_t> bytes) {
  return SharedBuffer(Bytes(bytes.begin(), bytes.end()));
}

SharedBuffer SharedBuffer::copyOf(std::string_view text) {
  return SharedBuffer(Bytes(text.begin(), text.end()));
}

std::span<std::uint8_t> SharedBuffer::claimFrame(std::size_t headerSize) {
  // A live pointer from owner() also raises the count and makes the claim fail.
  if (!storage_ || offset_ < headerSize || storage_.use_count() != 1) return {};
  return {storage_->data() + offset_ - headerSize, size_ + headerSize};
}

SharedBuffer SharedBuffer::expandedToFrame(std::size_t headerSize) const {
  if (!storage_ || offset_ < headerSize) return {};
  SharedBuffer frame = *this;
  frame.offset_ -= headerSize;
  frame.size_ += headerSize;
  return frame;
}

bool operator==(const SharedBuffer& a, const SharedBuffer& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

}  // namespace corvane::base
