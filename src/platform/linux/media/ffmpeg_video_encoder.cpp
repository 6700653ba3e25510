#include "platform/linux/media/ffmpeg_video_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/media/ffmpeg_nal_units.hpp"

namespace corvane::platform::media {

namespace {

constexpr int kMinimumHevcSide = 16;

// Status codes handed to output handlers (libavcodec errors are negative
// AVERROR values and pass through unchanged).
constexpr int kInvalidated = -1000;
constexpr int kBadInput = -1001;
constexpr int kNotOpen = -1002;
constexpr int kNothingWaiting = -1003;

void silenceLibraries() {
  // The helper writes no log; libavcodec and the x264 wrapper log through
  // av_log.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int defaultThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 4u));
}

struct Job {
  PixelBufferPtr frame;
  double presentationTime = 0;
  bool forceKeyframe = false;
  EncodeOutputHandler handler;
};

struct Rates {
  std::int64_t averageBitRate = 0;
  DataRateLimit limit;
};

// The libavcodec side: a codec context and what it needs per frame. Lives on
// the output thread only.
class CodecSession {
 public:
  CodecSession(VideoCodec codec, int width, int height, const FfmpegEncoderTuning& tuning)
      : codec_(codec), width_(width), height_(height), tuning_(tuning) {}
  ~CodecSession() { close(); }

  bool open(const VideoEncoderProperties& properties, const Rates& rates);
  void close();
  void applyRates(const Rates& rates);
  // Encodes one job and calls its handler once.
  void encode(Job& job);

 private:
  AVFrame* wrap(const PixelBufferPtr& buffer);

  const VideoCodec codec_;
  const int width_;
  const int height_;
  const FfmpegEncoderTuning tuning_;
  VideoEncoderProperties properties_;
  Rates rates_;
  bool hevcRatesPending_ = false;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;     // wraps the caller's NV12 buffer (H.264)
  AVFrame* planar_ = nullptr;    // 4:2:0 planar copy for libx265

  std::vector<std::vector<std::uint8_t>> parameterSets_;
  std::optional<std::int64_t> lastPts_;
  std::optional<double> lastKeyframeTime_;
  int framesSinceKeyframe_ = 0;
};

std::int64_t bitsPerSecond(const DataRateLimit& limit) {
  if (limit.bytes <= 0 || !(limit.seconds > 0)) return 0;
  return static_cast<std::int64_t>(static_cast<double>(limit.bytes) * 8.0 / limit.seconds);
}

bool CodecSession::open(const VideoEncoderProperties& properties, const Rates& rates) {
  close();
  properties_ = properties;
  rates_ = rates;
  hevcRatesPending_ = false;
  const bool hevc = codec_ == VideoCodec::hevc;
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!codec) return false;
  context_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!context_ || !packet_ || !frame_) {
    close();
    return false;
  }
  const int fps = std::clamp(properties.expectedFrameRate, 1, 240);
  const int keyint = std::max(properties.maxKeyFrameInterval, 1);
  const std::int64_t maxRate = bitsPerSecond(rates.limit);
  const std::int64_t bufferBits = rates.limit.bytes > 0 ? rates.limit.bytes * 8 : 0;
  const int threads = tuning_.threads > 0 ? tuning_.threads : defaultThreads();

  context_->width = width_;
  context_->height = height_;
  context_->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  // Microsecond timestamps: frames arrive at irregular times (a still screen
  // sends few), and rate control follows the real time between them.
  context_->time_base = AVRational{1, 1000000};
  context_->framerate = AVRational{fps, 1};
  context_->gop_size = keyint;
  context_->max_b_frames = 0;
  context_->bit_rate = rates.averageBitRate;
  context_->rc_max_rate = maxRate;
  context_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bufferBits, INT32_MAX));
  if (properties.bt709) {
    context_->color_primaries = AVCOL_PRI_BT709;
    context_->color_trc = AVCOL_TRC_BT709;
    context_->colorspace = AVCOL_SPC_BT709;
    context_->color_range = AVCOL_RANGE_MPEG;
  }

  AVDictionary* options = nullptr;
  av_dict_set(&options, "tune", "zerolatency", 0);
  // A forced keyframe must be one the phone's decoder can start from.
  av_dict_set(&options, "forced-idr", "1", 0);
  if (hevc) {
    av_dict_set(&options, "preset", tuning_.hevcPreset.c_str(), 0);
    av_dict_set(&options, "profile", "main", 0);
    // Frame threads delay output by a frame each; wavefront threads from
    // the pool do not. Closed GOPs make every periodic keyframe an IDR.
    context_->thread_count = 1;
    const std::string params = "log-level=none:info=0:open-gop=0:bframes=0:rc-lookahead=0:frame-threads=1:pools=" +
                               std::to_string(threads) + ":keyint=" + std::to_string(keyint) +
                               (maxRate > 0 ? ":vbv-maxrate=" + std::to_string(maxRate / 1000) +
                                                  ":vbv-bufsize=" + std::to_string(bufferBits / 1000)
                                            : std::string());
    av_dict_set(&options, "x265-params", params.c_str(), 0);
    planar_ = av_frame_alloc();
    if (!planar_) {
      av_dict_free(&options);
      close();
      return false;
    }
    planar_->format = AV_PIX_FMT_YUV420P;
    planar_->width = width_;
    planar_->height = height_;
    if (av_frame_get_buffer(planar_, 64) < 0) {
      av_dict_free(&options);
      close();
      return false;
    }
  } else {
    av_dict_set(&options, "preset", tuning_.h264Preset.c_str(), 0);
    av_dict_set(&options, "profile", "high", 0);
    // Sliced threads (what zero-latency tuning selects) split each frame
    // between the threads instead of pipelining frames.
    context_->thread_count = threads;
    context_->thread_type = FF_THREAD_SLICE;
    // Keyframes only when asked for or due: a scene cut is coded as a P
    // frame full of intra blocks, which keeps the schedule the streamer
    // expects (and x265's zero-latency tuning does the same).
    av_dict_set(&options, "x264-params", "rc-lookahead=0:sync-lookahead=0:bframes=0:repeat-headers=1:scenecut=0", 0);
  }
  const int result = avcodec_open2(context_, codec, &options);
  av_dict_free(&options);
  if (result < 0) {
    close();
    return false;
  }
  lastKeyframeTime_.reset();
  framesSinceKeyframe_ = 0;
  return true;
}

void CodecSession::close() {
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  av_frame_free(&planar_);
}

void CodecSession::applyRates(const Rates& rates) {
  if (rates.averageBitRate == rates_.averageBitRate && rates.limit == rates_.limit) return;
  rates_ = rates;
  if (!context_) return;
  if (codec_ == VideoCodec::h264) {
    // libavcodec's x264 wrapper compares these with its parameters before
    // every frame and reconfigures the running encoder (x264_encoder_reconfig):
    // no new stream, no keyframe.
    context_->bit_rate = rates.averageBitRate;
    context_->rc_max_rate = bitsPerSecond(rates.limit);
    context_->rc_buffer_size =
        static_cast<int>(std::min<std::int64_t>(rates.limit.bytes > 0 ? rates.limit.bytes * 8 : 0, INT32_MAX));
  } else {
    // The x265 wrapper has no reconfiguration: the new rate is applied by
    // reopening the encoder at the next keyframe that is due anyway.
    hevcRatesPending_ = true;
  }
}

AVFrame* CodecSession::wrap(const PixelBufferPtr& buffer) {
  if (codec_ == VideoCodec::h264) {
    // Reference the capture's buffer instead of copying it: the AVBufferRef
    // keeps the PixelBuffer alive for as long as libavcodec holds the frame.
    auto* holder = new PixelBufferPtr(buffer);
    const auto& y = buffer->plane(0);
    AVBufferRef* ref = av_buffer_create(
        y.data, y.bytesPerRow * static_cast<std::size_t>(y.height),
        [](void* opaque, std::uint8_t*) { delete static_cast<PixelBufferPtr*>(opaque); }, holder,
        AV_BUFFER_FLAG_READONLY);
    if (!ref) {
      delete holder;
      return nullptr;
    }
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = width_;
    frame_->height = height_;
    frame_->buf[0] = ref;
    for (int i = 0; i < 2; ++i) {
      frame_->data[i] = buffer->plane(i).data;
      frame_->linesize[i] = static_cast<int>(buffer->plane(i).bytesPerRow);
    }
    return frame_;
  }
  // libx265 takes planar 4:2:0 only: copy luma, split the interleaved chroma.
  if (av_frame_make_writable(planar_) < 0) return nullptr;
  const auto& y = buffer->plane(0);
  const auto& uv = buffer->plane(1);
  for (int row = 0; row < height_; ++row) {
    std::memcpy(planar_->data[0] + static_cast<std::ptrdiff_t>(row) * planar_->linesize[0],
                y.data + static_cast<std::size_t>(row) * y.bytesPerRow, static_cast<std::size_t>(width_));
  }
  const int chromaWidth = (width_ + 1) / 2;
  const int chromaHeight = (height_ + 1) / 2;
  for (int row = 0; row < chromaHeight; ++row) {
    const std::uint8_t* src = uv.data + static_cast<std::size_t>(row) * uv.bytesPerRow;
    std::uint8_t* u = planar_->data[1] + static_cast<std::ptrdiff_t>(row) * planar_->linesize[1];
    std::uint8_t* v = planar_->data[2] + static_cast<std::ptrdiff_t>(row) * planar_->linesize[2];
    for (int x = 0; x < chromaWidth; ++x) {
      u[x] = src[2 * x];
      v[x] = src[2 * x + 1];
    }
  }
  return planar_;
}

void CodecSession::encode(Job& job) {
  EncodedOutput output;
  const PixelBufferPtr& buffer = job.frame;
  if (!buffer || buffer->format() != PixelFormat::nv12 || buffer->width() != width_ ||
      buffer->height() != height_ || buffer->planeCount() < 2) {
    output.status = kBadInput;
    job.handler(output);
    return;
  }
  const double time = job.presentationTime;
  const int keyint = std::max(properties_.maxKeyFrameInterval, 1);
  const bool force = job.forceKeyframe || !lastKeyframeTime_ || framesSinceKeyframe_ + 1 >= keyint ||
                     (properties_.maxKeyFrameIntervalDuration > 0 &&
                      time - *lastKeyframeTime_ >= properties_.maxKeyFrameIntervalDuration);
  if (force && hevcRatesPending_) {
    const Rates rates = rates_;
    if (!open(properties_, rates)) {
      output.status = kNotOpen;
      job.handler(output);
      return;
    }
  }
  if (!context_) {
    output.status = kNotOpen;
    job.handler(output);
    return;
  }

  // The encoders need strictly increasing timestamps.
  std::int64_t pts = std::isfinite(time) ? std::llround(time * 1e6) : 0;
  if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
  lastPts_ = pts;

  AVFrame* frame = wrap(buffer);
  if (!frame) {
    output.status = AVERROR(ENOMEM);
    job.handler(output);
    return;
  }
  frame->pts = pts;
  frame->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int result = avcodec_send_frame(context_, frame);
  if (frame == frame_) av_frame_unref(frame_);
  job.frame.reset();
  if (result < 0) {
    output.status = result;
    job.handler(output);
    return;
  }
  result = avcodec_receive_packet(context_, packet_);
  if (result == AVERROR(EAGAIN)) {
    output.frameDropped = true;
    job.handler(output);
    return;
  }
  if (result < 0) {
    output.status = result;
    job.handler(output);
    return;
  }

  const NalCodec nalCodec = codec_ == VideoCodec::hevc ? NalCodec::hevc : NalCodec::h264;
  ConvertedAccessUnit unit = convertAccessUnit({packet_->data, static_cast<std::size_t>(packet_->size)}, nalCodec);
  const bool keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(packet_);
  if (keyframe) {
    framesSinceKeyframe_ = 0;
    lastKeyframeTime_ = time;
  } else {
    ++framesSinceKeyframe_;
  }
  if (!unit.parameterSets.empty()) parameterSets_ = std::move(unit.parameterSets);

  EncodedSample sample;
  sample.keyframe = keyframe;
  for (const auto& set : parameterSets_) sample.parameterSets.emplace_back(set.data(), set.size());
  sample.data = {unit.sample.data(), unit.sample.size()};
  output.sample = std::move(sample);
  job.handler(output);
}

// State shared between the session object and its output thread.
struct SessionCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool invalid = false;
  std::optional<Rates> pendingRates;
  std::thread::id threadId;

  void run(std::unique_ptr<CodecSession> session) {
    std::unique_lock lock(mutex);
    threadId = std::this_thread::get_id();
    while (true) {
      ready.wait(lock, [&] { return invalid || !jobs.empty(); });
      if (invalid) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      const auto rates = std::exchange(pendingRates, std::nullopt);
      lock.unlock();
      if (rates) session->applyRates(*rates);
      session->encode(job);
      job = Job{};
      lock.lock();
    }
    // Every accepted frame is answered, also the ones that never ran.
    std::deque<Job> left;
    left.swap(jobs);
    lock.unlock();
    session.reset();
    for (auto& job : left) {
      EncodedOutput output;
      output.status = kInvalidated;
      job.handler(output);
    }
  }
};

class FfmpegVideoEncoder final : public VideoEncoder {
 public:
  FfmpegVideoEncoder(VideoCodec codec, int width, int height, const FfmpegEncoderTuning& tuning)
      : codec_(codec), width_(width), height_(height), tuning_(tuning), core_(std::make_shared<SessionCore>()) {}

  ~FfmpegVideoEncoder() override {
    invalidate();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void setProperties(const VideoEncoderProperties& properties) override {
    properties_ = properties;
    if (prepared_) setBitrate(properties.averageBitRate, properties.dataRateLimit);
  }

  void prepareToEncodeFrames() override {
    if (prepared_) return;
    prepared_ = true;
    auto session = std::make_unique<CodecSession>(codec_, width_, height_, tuning_);
    if (!session->open(properties_, Rates{properties_.averageBitRate, properties_.dataRateLimit})) {
      std::lock_guard lock(core_->mutex);
      core_->invalid = true;
      return;
    }
    thread_ = std::thread([core = core_, session = std::move(session)]() mutable { core->run(std::move(session)); });
  }

  int encode(PixelBufferPtr frame, double presentationTime, bool forceKeyframe, EncodeOutputHandler handler) override {
    return submit(std::move(frame), presentationTime, forceKeyframe, std::move(handler), false);
  }

  int replacePending(PixelBufferPtr frame, double presentationTime, bool forceKeyframe,
                     EncodeOutputHandler handler) override {
    return submit(std::move(frame), presentationTime, forceKeyframe, std::move(handler), true);
  }

  void setBitrate(std::int64_t averageBitRate, DataRateLimit limit) override {
    properties_.averageBitRate = averageBitRate;
    properties_.dataRateLimit = limit;
    std::lock_guard lock(core_->mutex);
    core_->pendingRates = Rates{averageBitRate, limit};
  }

  void invalidate() override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->invalid) return;
      core_->invalid = true;
    }
    core_->ready.notify_all();
  }

 private:
  // Queues a job, or with `replace` only swaps it for the newest job the
  // output thread has not taken yet (the job it encodes is off the queue).
  int submit(PixelBufferPtr frame, double presentationTime, bool forceKeyframe, EncodeOutputHandler handler,
             bool replace) {
    if (!prepared_) prepareToEncodeFrames();
    if (!handler) return kBadInput;
    std::optional<Job> replaced;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->invalid) return kInvalidated;
      if (replace) {
        if (core_->jobs.empty()) return kNothingWaiting;
        replaced = std::move(core_->jobs.back());
        core_->jobs.pop_back();
        forceKeyframe = forceKeyframe || replaced->forceKeyframe;
      }
      core_->jobs.push_back(Job{std::move(frame), presentationTime, forceKeyframe, std::move(handler)});
    }
    core_->ready.notify_one();
    if (replaced) {
      replaced->frame.reset();  // back to the capture's pool before the answer
      EncodedOutput output;
      output.frameDropped = true;
      output.replaced = true;
      replaced->handler(output);
    }
    return 0;
  }

  const VideoCodec codec_;
  const int width_;
  const int height_;
  const FfmpegEncoderTuning tuning_;
  VideoEncoderProperties properties_;
  bool prepared_ = false;
  std::shared_ptr<SessionCore> core_;
  std::thread thread_;
};

}  // namespace

FfmpegVideoEncoderFactory::FfmpegVideoEncoderFactory(FfmpegEncoderTuning tuning) : tuning_(std::move(tuning)) {
  silenceLibraries();
}

VideoEncoderPtr FfmpegVideoEncoderFactory::create(VideoCodec codec, int width, int height) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384) return nullptr;
  // libx265 refuses to open a picture with a side under 16 pixels (a thin
  // viewport strip); saying so here lets the caller fall back to H.264
  // instead of holding a session that fails every frame.
  if (codec == VideoCodec::hevc && (width < kMinimumHevcSide || height < kMinimumHevcSide)) return nullptr;
  if (!avcodec_find_encoder_by_name(codec == VideoCodec::hevc ? "libx265" : "libx264")) return nullptr;
  return std::make_shared<FfmpegVideoEncoder>(codec, width, height, tuning_);
}

}  // namespace corvane::platform::media

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 loses a few small allocations per encoder it opens; they are
// not ours to fix, and leak reports in sanitizer builds must stay meaningful.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
