#pragma once

// Byte containers. `Bytes` is plain owned data. `SharedBuffer` is an immutable,
// cheaply copyable view of one allocation that may keep spare room in front of
// its payload: a producer that knows a transport will prefix a frame header
// allocates header + payload once, and the transport writes the header in
// place, so a video frame or file chunk reaches the socket without a copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::base {

using Bytes = std::vector<std::uint8_t>;

class SharedBuffer {
 public:
  SharedBuffer() = default;

  // Takes ownership of `bytes`; the whole vector is the payload.
  explicit SharedBuffer(Bytes bytes);

  // Takes ownership of `storage`; the payload starts after `headroom` bytes.
  static SharedBuffer withHeadroom(Bytes storage, std::size_t headroom);

  static SharedBuffer copyOf(std::span<const std::uint8_t> bytes);
  static SharedBuffer copyOf(std::string_view text);

  const std::uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size_}; }
  std::size_t headroom() const { return offset_; }

  // The transport's zero-copy path: when at least `headerSize` bytes of spare
  // room precede the payload and no other copy of this buffer exists, returns
  // the writable span of header + payload inside the one allocation. Otherwise
  // an empty span, and the caller builds the frame itself.
  std::span<std::uint8_t> claimFrame(std::size_t headerSize);

  // After a successful claimFrame: the same allocation seen as header +
  // payload, so the frame reaches the writer as one buffer without a copy.
  // Empty when there is not that much room in front of the payload.
  SharedBuffer expandedToFrame(std::size_t headerSize) const;

  // Keeps the storage alive for as long as the returned owner lives (handy
  // for asynchronous writes).
  std::shared_ptr<const void> owner() const { return storage_; }

  Bytes toBytes() const { return Bytes(data(), data() + size_); }

  friend bool operator==(const SharedBuffer& a, const SharedBuffer& b);

 private:
  std::shared_ptr<Bytes> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Big-endian writers used to build wire headers.
inline void putU16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
inline void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
inline void putU64(std::uint8_t* out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t getU16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline std::uint32_t getU32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}
inline std::uint64_t getU64(const std::uint8_t* in) {
  return (std::uint64_t{getU32(in)} << 32) | getU32(in + 4);
}

}  // namespace corvane::base
