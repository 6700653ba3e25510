/*
 * Builds the notice for a stream error, either a fixed text or a prefix followed by the
 * description.
 */
#include "streaming/video_stream.hpp"

namespace corvane::streaming {

std::string StreamError::noticeText() const {
  switch (kind) {
    case Kind::noDisplay:
      return std::string(kNoDisplayNotice);
    case Kind::permissionDenied:
      return std::string(kScreenRecordingResetNotice);
    case Kind::captureFailed:
      return std::string(kStreamStartFailedPrefix) + description;
    case Kind::captureStopped:
      return std::string(kStreamStoppedPrefix) + description;
  }
  // Reached only when kind holds a value outside the enumerators.
  return description;
}

}  // namespace corvane::streaming
