/*
 * Compresses a picture to JPEG with state that belongs to the calling thread. encode gets the
 * pixels into a 4-byte layout, by way of SwscaleConverter for NV12, sizes the thread's output
 * buffer for the worst case, compresses into it and copies the result in behind the requested
 * headroom. A failed step returns nullopt, and the state stays usable for the next call.
 */
#include "platform/linux/media/turbo_jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/media/swscale_converter.hpp"

namespace corvane::platform::media {

namespace {

// Per-thread compressor, output scratch and (for NV12 input) a BGRA scratch
// picture; all grow to the largest picture seen and are reused.
struct ThreadState {
  tjhandle handle = nullptr;
  unsigned char* output = nullptr;
  unsigned long outputCapacity = 0;
  std::vector<std::uint8_t> bgra;
  SwscaleConverter converter;

  // Runs when the thread ends. Memory from tjAlloc has to go back through tjFree.
  ~ThreadState() {
    if (output) tjFree(output);
    if (handle) tjDestroy(handle);
  }
};

ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

// A quality of 0.8 gives 80, while 0.004 rounds to 0 and is raised to 1. NaN and infinity give 75.
int TurboJpegEncoder::turboQuality(double quality) {
  if (!std::isfinite(quality)) return 75;
  return static_cast<int>(std::clamp(std::lround(quality * 100.0), 1L, 100L));
}

std::optional<base::Bytes> TurboJpegEncoder::encode(const PixelBuffer& picture, double quality, std::size_t headroom) {
  const int width = picture.width();
  const int height = picture.height();
  if (width < 1 || height < 1 || !picture.plane(0).data) return std::nullopt;
  ThreadState& state = threadState();
  if (!state.handle) state.handle = tjInitCompress();
  if (!state.handle) return std::nullopt;

  const std::uint8_t* pixels = nullptr;
  int pitch = 0;
  if (picture.format() == PixelFormat::bgra) {
    pixels = picture.plane(0).data;
    pitch = static_cast<int>(picture.plane(0).bytesPerRow);
  } else {
    if (picture.planeCount() < 2) return std::nullopt;
    pitch = width * 4;
    state.bgra.resize(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height));
    ImagePlanes planes;
    planes.data[0] = picture.plane(0).data;
    planes.data[1] = picture.plane(1).data;
    planes.stride[0] = static_cast<int>(picture.plane(0).bytesPerRow);
    planes.stride[1] = static_cast<int>(picture.plane(1).bytesPerRow);
    if (!state.converter.nv12ToBgra(planes, width, height, state.bgra.data(), pitch)) return std::nullopt;
    pixels = state.bgra.data();
  }

  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return std::nullopt;
  if (state.outputCapacity < bound) {
    if (state.output) tjFree(state.output);
    state.output = tjAlloc(static_cast<int>(bound));
    // After a failed allocation the capacity is 0 beside the null pointer, so the next call
    // allocates again.
    state.outputCapacity = state.output ? bound : 0;
    if (!state.output) return std::nullopt;
  }
  unsigned char* output = state.output;
  // Goes in as the capacity and comes back as the length of the JPEG. TJFLAG_NOREALLOC keeps
  // TurboJPEG from replacing the thread's buffer, which the tjBufSize bound has made large enough.
  unsigned long size = state.outputCapacity;
  // The alpha byte of captured pixels carries nothing; BGRX ignores it.
  if (tjCompress2(state.handle, pixels, width, pitch, height, TJPF_BGRX, &output, &size, TJSAMP_420,
                  turboQuality(quality), TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return std::nullopt;
  }
  base::Bytes bytes(headroom + size);
  std::memcpy(bytes.data() + headroom, output, size);
  return bytes;
}

}  // namespace corvane::platform::media
