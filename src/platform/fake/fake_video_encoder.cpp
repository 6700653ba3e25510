/*
 * Simulates an asynchronous video encoder whose frames stay pending until the test, or a task on
 * the optional queue, completes them. encode() appends an entry with its handler; the complete,
 * fail and drop calls pick the oldest pending entry, and finish() marks it and calls the handler
 * once. Entries are never removed here, so an index keeps naming the same frame. Invalidation
 * fails whatever is pending and refuses later frames.
 */
#include "platform/fake/fake_video_encoder.hpp"

#include <span>

namespace corvane::platform::fake {

namespace {
constexpr int kInvalidatedStatus = -12903;
}

FakeVideoEncoder::FakeVideoEncoder(VideoCodec codec_, int width_, int height_, base::QueuePtr queue)
    : codec(codec_), width(width_), height(height_), autoCompleteQueue(std::move(queue)) {
  if (codec == VideoCodec::hevc) {
    parameterSets = {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
  } else {
    parameterSets = {{0x67, 0x64, 0x00, 0x28}, {0x68, 0xee, 0x3c, 0x80}};
  }
}

base::Bytes FakeVideoEncoder::sampleFor(std::size_t index, bool keyframe) {
  // One NAL unit: a slice header byte and the index in four bytes.
  base::Bytes nal{static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0, 0, 0, 0};
  base::putU32(nal.data() + 1, static_cast<std::uint32_t>(index));
  // The sample is a four-byte length followed by the unit, so it is 9 bytes with a stored length
  // of 5. The index inside lets a test tell which frame a sample came from.
  base::Bytes sample(4 + nal.size());
  base::putU32(sample.data(), static_cast<std::uint32_t>(nal.size()));
  std::copy(nal.begin(), nal.end(), sample.begin() + 4);
  return sample;
}

void FakeVideoEncoder::setProperties(const VideoEncoderProperties& properties) { propertySets.push_back(properties); }

int FakeVideoEncoder::encode(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                             EncodeOutputHandler handler) {
  // A refused frame is neither recorded nor given a callback; the returned status is the only
  // report.
  if (invalidated) return kInvalidatedStatus;
  if (encodeStatus != 0) return encodeStatus;
  frames.push_back({std::move(frame), presentationTime, forceKeyframe, std::move(handler), false, std::nullopt});
  if (autoCompleteQueue) {
    // The weak reference keeps a queued completion from extending the encoder's life. The
    // `completed` check skips a frame that was finished, replaced or invalidated before the task
    // ran.
    autoCompleteQueue->async([weak = weak_from_this(), index = frames.size() - 1] {
      if (auto self = weak.lock(); self && !self->frames[index].completed) self->completeAsEncoder(index);
    });
  }
  return 0;
}

int FakeVideoEncoder::replacePending(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                                     EncodeOutputHandler handler) {
  if (invalidated) return kInvalidatedStatus;
  if (!replaces) return -1;
  std::optional<std::size_t> newest;
  // The test compares before it decrements, so the unsigned index cannot wrap: with 3 frames and
  // firstPending_ at 0 it visits 2, 1, 0.
  for (std::size_t i = frames.size(); i-- > firstPending_;) {
    if (!frames[i].completed) {
      newest = i;
      break;
    }
  }
  if (!newest) return -1;
  // A keyframe request on the replaced frame passes to its successor; otherwise it would be lost
  // with the dropped frame.
  const bool force = forceKeyframe || frames[*newest].forceKeyframe;
  const std::size_t successor = frames.size();
  // The new frame is queued before the old one is touched, so on failure the old one stays
  // pending. Indices are used because encode() may reallocate `frames`.
  const int status = encode(std::move(frame), presentationTime, force, std::move(handler));
  if (status != 0) return status;
  frames[*newest].replacedBy = successor;
  frames[*newest].buffer.reset();
  EncodedOutput replaced;
  replaced.frameDropped = true;
  replaced.replaced = true;
  finish(*newest, replaced);
  return 0;
}

void FakeVideoEncoder::setBitrate(std::int64_t averageBitRate, DataRateLimit limit) {
  bitrateChanges.emplace_back(averageBitRate, limit);
}

void FakeVideoEncoder::invalidate() {
  if (invalidated) return;
  // Set before the handlers run: a handler that calls encode() is refused, so the loop below
  // cannot be fed new frames.
  invalidated = true;
  EncodedOutput failed;
  failed.status = kInvalidatedStatus;
  while (auto index = oldestPending()) finish(*index, failed);
}

std::size_t FakeVideoEncoder::pendingCount() const {
  std::size_t count = 0;
  for (const auto& f : frames) count += f.completed ? 0 : 1;
  return count;
}

std::optional<std::size_t> FakeVideoEncoder::oldestPending() {
  // Frames complete mostly in order; skip the completed prefix once.
  while (firstPending_ < frames.size() && frames[firstPending_].completed) ++firstPending_;
  for (std::size_t i = firstPending_; i < frames.size(); ++i) {
    if (!frames[i].completed) return i;
  }
  return std::nullopt;
}

void FakeVideoEncoder::finish(std::size_t index, const EncodedOutput& output) {
  // The frame is marked and its handler taken out before the call, since the handler may encode
  // more frames and move the entries, or complete others, and must not reach this one again.
  frames[index].completed = true;
  auto handler = std::move(frames[index].handler);
  frames[index].handler = nullptr;
  if (handler) handler(output);
}

void FakeVideoEncoder::completeAsEncoder(std::size_t index) {
  // The first frame completed this way is a keyframe even if not requested. Frames ended by
  // completeNextWith() leave the flag alone, so after dropping the first frame the next one
  // encoded is still a keyframe.
  const bool keyframe = frames[index].forceKeyframe || !keyframeEmitted_;
  keyframeEmitted_ = true;
  const base::Bytes data = sampleFor(index, keyframe);
  std::vector<std::span<const std::uint8_t>> sets;
  if (keyframe) {
    // The spans point into `parameterSets` without copying, so they are valid only while that
    // member is left unchanged.
    for (const auto& set : parameterSets) sets.emplace_back(set);
  }
  EncodedOutput output;
  output.sample = EncodedSample{keyframe, std::move(sets), data};
  finish(index, output);
}

bool FakeVideoEncoder::completeNext() {
  auto index = oldestPending();
  if (!index) return false;
  completeAsEncoder(*index);
  return true;
}

bool FakeVideoEncoder::completeNextWith(const EncodedOutput& output) {
  auto index = oldestPending();
  if (!index) return false;
  finish(*index, output);
  return true;
}

bool FakeVideoEncoder::failNext(int status) {
  EncodedOutput output;
  output.status = status;
  return completeNextWith(output);
}

bool FakeVideoEncoder::dropNext() {
  EncodedOutput output;
  output.frameDropped = true;
  return completeNextWith(output);
}

void FakeVideoEncoder::completeAll() {
  // Looks for pending frames afresh each time, so frames that a handler submits during the loop
  // are completed too.
  while (completeNext()) {
  }
}

VideoEncoderPtr FakeVideoEncoderFactory::create(VideoCodec codec, int width, int height) {
  // Recorded before the availability check, so a refused codec appears in `attempts` but not in
  // `created`.
  attempts.push_back({codec, width, height});
  if (unavailable.count(codec)) return nullptr;
  auto encoder = std::make_shared<FakeVideoEncoder>(codec, width, height, autoCompleteQueue);
  created.push_back(encoder);
  return encoder;
}

}  // namespace corvane::platform::fake
