/*
 * Turns blocks of captured PCM into AAC-LC packets. The factory hands out an encoder only after
 * open has set up codec, resampler, frame, packet and cookie and has pushed one silent block
 * through. Each encode call then converts one block into the shared frame, sends it to the codec
 * and appends the packet that comes back to the caller's buffer. Frame, packet and running
 * timestamp carry over between calls, so calls must not overlap.
 */
#include "platform/linux/media/ffmpeg_aac_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "protocol/audio_cookie.hpp"

namespace corvane::platform::media {

namespace {

constexpr int kBlockFrames = static_cast<int>(kAacFramesPerPacket);
// The largest AAC-LC access unit: 6144 bits per channel.
constexpr std::size_t kMaxPacketBytesPerChannel = 768;

// The log level is global to the process, so this also quiets FFmpeg code used elsewhere in the
// program; setting it once is enough.
void silenceLibraries() {
  // The helper writes no log; libavcodec and libswresample report through av_log.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Interleaved formats put all channels in one plane, the P formats use one plane per channel.
// Whatever is not int16 is taken as float.
AVSampleFormat sampleFormatOf(const PcmFormat& format) {
  if (format.sampleFormat == PcmSampleFormat::int16) return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
  return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

class FfmpegAacEncoder final : public AacEncoder {
 public:
  // FFmpeg's free functions accept null pointers here, so an encoder whose open failed halfway is
  // cleaned up too.
  ~FfmpegAacEncoder() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    swr_free(&resampler_);
    avcodec_free_context(&context_);
  }

  bool open(const AacEncoderSettings& settings) {
    silenceLibraries();
    settings_ = settings;
    if (settings.input.channelCount <= 0 || settings.input.channelCount > 64) return false;
    if (settings.channelCount != 1 && settings.channelCount != 2) return false;
    const int rate = static_cast<int>(std::lround(settings.sampleRate));
    // Both rates are compared in whole hertz and must match: without rate conversion, a block of
    // frames in gives the same number out. 44100 into 48000 is refused.
    if (rate <= 0 || std::lround(settings.input.sampleRate) != rate) return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return false;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = rate;
    av_channel_layout_default(&context_->ch_layout, settings.channelCount);
    context_->bit_rate = settings.bitRate;
    context_->profile = FF_PROFILE_AAC_LOW;
    // Timestamps count samples, which is why nextPts_ grows by kBlockFrames per block.
    context_->time_base = AVRational{1, rate};
    // The AudioSpecificConfig goes into extradata instead of ADTS headers.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context_, codec, nullptr) < 0) return false;
    // The codec sets its frame size while opening, so it can be checked only now; the buffer
    // checks and timestamps below rely on blocks of kBlockFrames. The cookie is built from the
    // extradata.
    if (context_->frame_size != kBlockFrames || !context_->extradata || context_->extradata_size <= 0) return false;

    AVChannelLayout inputLayout{};
    av_channel_layout_default(&inputLayout, settings.input.channelCount);
    const int made = swr_alloc_set_opts2(&resampler_, &context_->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &inputLayout,
                                         sampleFormatOf(settings.input), rate, 0, nullptr);
    // Released before the result is checked, so that the failure path frees it too.
    av_channel_layout_uninit(&inputLayout);
    if (made < 0 || !resampler_ || swr_init(resampler_) < 0) return false;

    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return false;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate;
    frame_->nb_samples = kBlockFrames;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame_, 0) < 0) return false;

    const auto channels = static_cast<std::uint32_t>(settings.channelCount);
    cookie_ = protocol::makeAacCookie(
        std::span<const std::uint8_t>(context_->extradata, static_cast<std::size_t>(context_->extradata_size)),
        {static_cast<std::uint32_t>(kMaxPacketBytesPerChannel * channels), static_cast<std::uint32_t>(settings.bitRate),
         static_cast<std::uint32_t>(settings.bitRate)});
    return prime();
  }

  std::int64_t bitRate() const override { return context_->bit_rate; }

  // The encoder's rate control reads the context's bitrate for every frame,
  // so a running encoder follows a change from its next packet on.
  void setBitRate(std::int64_t bitRate) override {
    // Zero or negative values leave the rate as it was. The cookie keeps the rate given at
    // opening.
    if (bitRate > 0) context_->bit_rate = bitRate;
  }

  base::Bytes magicCookie() const override { return cookie_; }
  std::size_t maximumOutputPacketSize() const override {
    // Two channels give 768 * 2 = 1536 bytes, the same bound that open writes into the cookie.
    return kMaxPacketBytesPerChannel * static_cast<std::size_t>(settings_.channelCount);
  }

  int encode(std::span<const std::span<const std::uint8_t>> buffers, std::size_t capacity, base::Bytes& out) override {
    const PcmFormat& format = settings_.input;
    if (buffers.size() != format.bufferCount()) return AVERROR(EINVAL);
    std::vector<const std::uint8_t*> planes;
    for (const auto& buffer : buffers) {
      // Longer buffers pass, but only their first kBlockFrames frames are read.
      if (buffer.size() < static_cast<std::size_t>(kBlockFrames) * format.bytesPerFrame()) return AVERROR(EINVAL);
      planes.push_back(buffer.data());
    }
    // The codec may still hold a reference to the previous block's samples. The frame then gets
    // its own buffer, so that writing new samples cannot change queued ones.
    if (int status = av_frame_make_writable(frame_); status < 0) return status;
    const int converted = swr_convert(resampler_, frame_->data, kBlockFrames, planes.data(), kBlockFrames);
    if (converted != kBlockFrames) return converted < 0 ? converted : AVERROR(EIO);
    return encodeFrame(capacity, &out);
  }

 private:
  // One silent block, so that the encoder's look-ahead is filled before the
  // first real block and each block afterwards yields a packet at once.
  bool prime() {
    if (av_frame_make_writable(frame_) < 0) return false;
    for (int c = 0; c < settings_.channelCount; ++c) std::memset(frame_->data[c], 0, kBlockFrames * sizeof(float));
    return encodeFrame(0, nullptr) == 0;
  }

  int encodeFrame(std::size_t capacity, base::Bytes* out) {
    frame_->pts = nextPts_;
    // The silent block takes timestamp 0, the first real block 1024.
    nextPts_ += kBlockFrames;
    if (int status = avcodec_send_frame(context_, frame_); status < 0) return status;
    int status = avcodec_receive_packet(context_, packet_);
    // The codec wants more input before it can give a packet: this counts as success, with nothing
    // appended to out.
    if (status == AVERROR(EAGAIN)) return 0;
    if (status < 0) return status;
    const auto size = static_cast<std::size_t>(packet_->size);
    if (out) {
      // A packet that does not fit is dropped whole and out stays untouched, though the codec has
      // already consumed the block.
      if (size > capacity) status = AVERROR(ENOSPC);
      else out->insert(out->end(), packet_->data, packet_->data + size);
    }
    av_packet_unref(packet_);
    return status < 0 ? status : 0;
  }

  AacEncoderSettings settings_;
  AVCodecContext* context_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t nextPts_ = 0;
  base::Bytes cookie_;
};

}  // namespace

std::unique_ptr<AacEncoder> FfmpegAacEncoderFactory::create(const AacEncoderSettings& settings) {
  auto encoder = std::make_unique<FfmpegAacEncoder>();
  if (!encoder->open(settings)) return nullptr;
  return encoder;
}

}  // namespace corvane::platform::media
