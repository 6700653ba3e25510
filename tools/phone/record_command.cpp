// corvane-phone record: streams the helper's screen as the phone app does (a
// control channel, then a video channel that sends startStream) and writes
// what arrives: H.264/HEVC as an Annex-B elementary stream rebuilt from the
// parameter-set packets (kinds 3 and 5) and the frame packets (kind 4), which
// ffplay plays and ffprobe reads; JPEG frames (kind 2) as numbered files in a
// directory. With --audio PATH it also asks for the computer's sound and
// writes the AAC packets (kinds 6 and 7) as an ADTS stream, with the header
// fields taken from the AudioSpecificConfig inside the configuration's
// cookie, which ffplay plays. At the end it prints one JSON object with what
// was received.
//
// Everything here runs on the runtime's main queue, which both links use.
// Packets come from the network: every length is checked before it is used.

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "phone_command.hpp"
#include "phone_link.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "protocol/audio_cookie.hpp"

namespace corvane::phone {

namespace {

// Starts with the subcommand's name because it serves twice: after "corvane-phone --url URL" in
// the usage error and as this command's line in the general help.
constexpr const char* kUsage =
    "record --codec h264|hevc|jpeg [--max-width N] [--fps N] [--bitrate KBPS] [--quality Q] "
    "[--viewport x,y,w,h] [--seconds S] [--frame-log FILE] [--audio PATH [--audio-bitrate KBPS]] --out PATH";

// The defaults are what a run with just --codec and --out asks for. An empty frameLog or audio
// means that output is not wanted, and an unset bitrate is passed on unset rather than as a
// number.
struct RecordOptions {
  protocol::StreamCodec codec = protocol::StreamCodec::h264;
  std::int64_t maxWidth = 1920;
  std::int64_t fps = 30;
  std::optional<std::int64_t> bitrateKbps;
  double quality = 0.7;
  std::optional<protocol::client::SetViewport> viewport;
  double seconds = 5;
  std::string out;
  std::string frameLog;
  std::string audio;
  std::optional<std::int64_t> audioBitrateKbps;
};

// Reads a whole argument or fails, leaving *out alone on failure.
template <class T>
bool parseNumber(const std::string& text, T* out) {
  std::istringstream in(text);
  T value{};
  in >> value;
  // Reading must have stopped at the end of the text: "30" passes, while "30x" and "30 " stop
  // earlier and are refused.
  if (!in || !in.eof()) return false;
  *out = value;
  return true;
}

// Every option takes exactly one value, so the arguments are read in pairs. nullopt leads the
// caller to print the usage; a bad value or an unknown option is named first, a missing value or a
// missing --codec or --out is not.
std::optional<RecordOptions> parseOptions(const std::vector<std::string>& arguments) {
  RecordOptions options;
  bool haveCodec = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string& value = arguments[++i];
    bool ok = true;
    if (name == "--codec") {
      haveCodec = true;
      if (value == "h264") {
        options.codec = protocol::StreamCodec::h264;
      } else if (value == "hevc") {
        options.codec = protocol::StreamCodec::hevc;
      } else if (value == "jpeg") {
        options.codec = protocol::StreamCodec::jpeg;
      } else {
        ok = false;
      }
    } else if (name == "--max-width") {
      ok = parseNumber(value, &options.maxWidth) && options.maxWidth > 0;
    } else if (name == "--fps") {
      ok = parseNumber(value, &options.fps) && options.fps > 0;
    } else if (name == "--bitrate") {
      std::int64_t kbps = 0;
      ok = parseNumber(value, &kbps) && kbps > 0;
      // Stored even when the check failed, which does no harm because the !ok branch below drops
      // all options.
      options.bitrateKbps = kbps;
    } else if (name == "--quality") {
      ok = parseNumber(value, &options.quality) && options.quality >= 0 && options.quality <= 1;
    } else if (name == "--seconds") {
      // The value becomes a timer delay, so it must be positive and finite.
      ok = parseNumber(value, &options.seconds) && options.seconds > 0 && std::isfinite(options.seconds);
    } else if (name == "--viewport") {
      protocol::client::SetViewport viewport;
      char c1 = 0, c2 = 0, c3 = 0;
      std::istringstream in(value);
      in >> viewport.x >> c1 >> viewport.y >> c2 >> viewport.width >> c3 >> viewport.height;
      // The separators are read as characters and compared afterwards, so "0,0,800,600" passes and
      // "0 0 800 600" does not.
      ok = in && c1 == ',' && c2 == ',' && c3 == ',';
      options.viewport = viewport;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--frame-log") {
      options.frameLog = value;
    } else if (name == "--audio") {
      options.audio = value;
    } else if (name == "--audio-bitrate") {
      std::int64_t kbps = 0;
      ok = parseNumber(value, &kbps) && kbps > 0;
      options.audioBitrateKbps = kbps;
    } else {
      ok = false;
    }
    if (!ok) {
      printError("invalid value for " + name + ": " + value);
      return std::nullopt;
    }
  }
  if (!haveCodec || options.out.empty()) return std::nullopt;
  return options;
}

std::string codecName(protocol::StreamCodec codec) {
  switch (codec) {
    case protocol::StreamCodec::h264:
      return "h264";
    case protocol::StreamCodec::hevc:
      return "hevc";
    case protocol::StreamCodec::jpeg:
      return "jpeg";
  }
  return "h264";
}

// Interpolates between the two nearest ranks; the vector is taken by value because it is sorted
// here while the caller still needs its order. For {10, 20, 30, 40} and p = 0.5 the rank is 1.5,
// halfway between 20 and 30, which gives 25. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(rank));
  const auto high = static_cast<std::size_t>(std::ceil(rank));
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

std::string number(double v) {
  // JSON has no notation for infinity or NaN, and printf would write them as words.
  if (!std::isfinite(v)) return "0";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// Turns the packets of one stream into files and counts what it saw.
class Recorder {
 public:
  explicit Recorder(const RecordOptions& options) : options_(options) {}
  // Closing also flushes what is buffered. Each file may be absent, because its output was not
  // asked for or open() failed before reaching it.
  ~Recorder() {
    if (audio_) std::fclose(audio_);
    if (video_) std::fclose(video_);
    if (log_) std::fclose(log_);
  }

  // Must succeed before the first packet. On failure the files opened so far stay with the object,
  // and the destructor closes them.
  bool open() {
    if (options_.codec == protocol::StreamCodec::jpeg) {
      // An existing path is accepted, so a recording can go into a directory made earlier; frames
      // with the same number are then overwritten.
      if (::mkdir(options_.out.c_str(), 0755) != 0 && errno != EEXIST) {
        printError("cannot create the directory " + options_.out);
        return false;
      }
    } else {
      video_ = std::fopen(options_.out.c_str(), "wb");
      if (!video_) {
        printError("cannot write " + options_.out);
        return false;
      }
    }
    if (!options_.audio.empty()) {
      audio_ = std::fopen(options_.audio.c_str(), "wb");
      if (!audio_) {
        printError("cannot write " + options_.audio);
        return false;
      }
    }
    if (!options_.frameLog.empty()) {
      log_ = std::fopen(options_.frameLog.c_str(), "w");
      if (!log_) {
        printError("cannot write " + options_.frameLog);
        return false;
      }
    }
    return true;
  }

  // The clock is read before any parsing or writing, so slow disk output for a packet does not
  // shift that packet's own arrival time. Only the four video kinds add to bytes_, and they do so
  // before validation, so malformed ones are included.
  void onPacket(std::uint8_t kind, const base::SharedBuffer& payload) {
    const double now = seconds();
    const std::uint8_t* p = payload.data();
    const std::size_t size = payload.size();
    switch (kind) {
      case 3:
        bytes_ += size;
        ++parameterSetPackets_;
        writeParameterSets(p, size, false);
        break;
      case 5:
        bytes_ += size;
        ++parameterSetPackets_;
        writeParameterSets(p, size, true);
        break;
      case 4:
        bytes_ += size;
        onVideoFrame(p, size, now);
        break;
      case 2:
        bytes_ += size;
        onJpegFrame(p, size, now);
        break;
      case 6:
        onAudioConfig(p, size);
        break;
      case 7:
        onAudioPacket(p, size, now);
        break;
      default:
        break;  // anything else: not recorded
    }
  }

  // Each report replaces the one before; only the last appears in the summary.
  void onStats(const protocol::StreamStats& stats) { lastStats_ = stats; }

  bool sawFrame() const { return frames_ > 0; }

  // Builds the JSON by hand without escaping, which holds as long as only numbers and the fixed
  // names from codecName go in. The top-level codec is the one requested; the one in
  // lastStreamStats is what the helper reported.
  std::string summary() const {
    std::vector<double> intervals;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) intervals.push_back((arrivals_[i] - arrivals_[i - 1]) * 1000);
    // With fewer than two frames there is no interval, and a span of 0 makes meanFps 0 instead of
    // a division by zero.
    const double span = arrivals_.size() > 1 ? arrivals_.back() - arrivals_.front() : 0;
    std::string json = "{\"codec\":\"" + codecName(options_.codec) + "\"";
    json += ",\"frames\":" + std::to_string(frames_);
    json += ",\"keyframes\":" + std::to_string(keyframes_);
    json += ",\"bytes\":" + std::to_string(bytes_);
    json += ",\"parameterSetPackets\":" + std::to_string(parameterSetPackets_);
    json += ",\"framesWithRegion\":" + std::to_string(framesWithRegion_);
    json += ",\"malformedPackets\":" + std::to_string(malformed_);
    json += ",\"width\":" + std::to_string(width_) + ",\"height\":" + std::to_string(height_);
    // N arrivals enclose N - 1 intervals: four frames at 0, 0.1, 0.2 and 0.3 s are 3 / 0.3 = 10
    // frames per second, not 13.3.
    json += ",\"meanFps\":" + number(span > 0 ? static_cast<double>(arrivals_.size() - 1) / span : 0);
    json += ",\"frameIntervalP50Ms\":" + number(percentile(intervals, 0.5));
    json += ",\"frameIntervalP99Ms\":" + number(percentile(intervals, 0.99));
    std::vector<double> steps;
    for (std::size_t i = 1; i < audioTimestamps_.size(); ++i) {
      // Converted before subtracting, because the timestamps are unsigned: a step from 40 back to
      // 20 must come out as -20 and not wrap to a huge number.
      steps.push_back(static_cast<double>(audioTimestamps_[i]) - static_cast<double>(audioTimestamps_[i - 1]));
    }
    json += ",\"audioConfigPackets\":" + std::to_string(audioConfigPackets_);
    json += ",\"audioPackets\":" + std::to_string(audioTimestamps_.size());
    json += ",\"audioSampleRate\":" + std::to_string(audioRate_);
    json += ",\"audioChannels\":" + std::to_string(audioChannels_);
    json += ",\"audioFirstTimestampsMs\":[";
    for (std::size_t i = 0; i < audioTimestamps_.size() && i < 8; ++i) {
      json += (i ? "," : "") + std::to_string(audioTimestamps_[i]);
    }
    json += "]";
    json += ",\"audioStepP50Ms\":" + number(percentile(steps, 0.5));
    // min_element on an empty range returns its end, which must not be dereferenced, hence the
    // test.
    json += ",\"audioStepMinMs\":" + number(steps.empty() ? 0 : *std::min_element(steps.begin(), steps.end()));
    json += ",\"audioStepMaxMs\":" + number(steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end()));
    json += ",\"lastStreamStats\":";
    if (lastStats_) {
      json += "{\"codec\":\"" + codecName(lastStats_->codec) + "\",\"width\":" + std::to_string(lastStats_->width) +
              ",\"height\":" + std::to_string(lastStats_->height) +
              ",\"bitrateKbps\":" + std::to_string(lastStats_->bitrateKbps) +
              ",\"targetKbps\":" + std::to_string(lastStats_->targetKbps) +
              ",\"sentFPS\":" + std::to_string(lastStats_->sentFPS) + "}";
    } else {
      json += "null";
    }
    json += "}";
    return json;
  }

 private:
  // The steady clock never jumps when the wall time is set. Its origin is arbitrary, so only
  // differences between two values mean anything.
  static double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // Annex-B separates units with a start code where the packets carry a length, so the length is
  // dropped and 00 00 00 01 written instead. video_ is null for a JPEG recording; H.264 or HEVC
  // packets arriving then are still counted but written nowhere.
  void writeNal(const std::uint8_t* nal, std::size_t size) {
    static const std::uint8_t kStartCode[4] = {0, 0, 0, 1};
    if (!video_ || size == 0) return;
    std::fwrite(kStartCode, 1, 4, video_);
    std::fwrite(nal, 1, size, video_);
  }

  // Kind 3: [u16 length, SPS][u16 length, PPS]. Kind 5: u8 count, then count
  // entries of [u16 length, NAL].
  void writeParameterSets(const std::uint8_t* p, std::size_t size, bool hevc) {
    std::size_t at = 0;
    // Kind 3 has no count byte, as it holds exactly an SPS and a PPS.
    std::size_t count = 2;
    if (hevc) {
      if (size < 1) return void(++malformed_);
      count = p[0];
      at = 1;
    }
    // Offsets and lengths are gathered first and written after the loop, so a packet that turns
    // out broken at its second entry leaves nothing of the first in the file.
    std::vector<std::pair<std::size_t, std::size_t>> sets;
    for (std::size_t i = 0; i < count; ++i) {
      // Checked before the length is read, and the entry's own bytes before it is accepted. With
      // the payload 00 02 AA BB 00 01 CC the entries are (2, 2) and (6, 1).
      if (at + 2 > size) return void(++malformed_);
      const std::size_t length = base::getU16(p + at);
      at += 2;
      if (length == 0 || at + length > size) return void(++malformed_);
      sets.emplace_back(at, length);
      at += length;
    }
    for (const auto& [offset, length] : sets) writeNal(p + offset, length);
  }

  void onVideoFrame(const std::uint8_t* p, std::size_t size, double now) {
    // The fixed header is flags (1 byte), width (4), height (4) and timestamp (8), 17 in all. Flag
    // bit 1 announces 16 more bytes before the sample, which makes 33; they are skipped, not read.
    if (size < 17) return void(++malformed_);
    const std::uint8_t flags = p[0];
    const bool keyframe = (flags & 1) != 0;
    const bool region = (flags & 2) != 0;
    const std::size_t header = region ? 33 : 17;
    if (size < header) return void(++malformed_);
    width_ = base::getU32(p + 1);
    height_ = base::getU32(p + 5);
    const std::uint64_t ms = base::getU64(p + 9);
    // Validate the whole sample before writing any of it.
    std::vector<std::pair<std::size_t, std::size_t>> nals;
    for (std::size_t at = header; at < size;) {
      if (at + 4 > size) return void(++malformed_);
      const std::size_t length = base::getU32(p + at);
      at += 4;
      // Written as size - at because at + length could overflow where size_t has 32 bits. The
      // check above guarantees that at is not beyond size, so the subtraction cannot wrap.
      if (length == 0 || length > size - at) return void(++malformed_);
      nals.emplace_back(at, length);
      at += length;
    }
    for (const auto& [offset, length] : nals) writeNal(p + offset, length);
    // Counted after the units are written, so a malformed packet is no frame and leaves no arrival
    // time behind.
    countFrame(now, keyframe, region, ms, size);
  }

  void onJpegFrame(const std::uint8_t* p, std::size_t size, double now) {
    // FF D8 is the marker every JPEG begins with.
    if (size < 4 || p[0] != 0xff || p[1] != 0xd8) return void(++malformed_);
    readJpegSize(p, size);
    // Just large enough for any count: 7 characters of "/frame-", up to 20 digits, 4 of ".jpg" and
    // the terminator make 32.
    char name[32];
    // frames_ still holds the number of earlier frames, as countFrame raises it below; the first
    // file is therefore frame-000001.jpg.
    std::snprintf(name, sizeof name, "/frame-%06llu.jpg", static_cast<unsigned long long>(frames_ + 1));
    if (FILE* file = std::fopen((options_.out + name).c_str(), "wb")) {
      std::fwrite(p, 1, size, file);
      std::fclose(file);
    }
    // A JPEG packet is the bare image with no header, so there is no timestamp to log and 0 stands
    // in.
    countFrame(now, false, false, 0, size);
  }

  // The frame size from the first start-of-frame marker (SOF0..SOF15 except
  // the DHT, JPG and DAC markers that share the range).
  void readJpegSize(const std::uint8_t* p, std::size_t size) {
    // Starts behind the two-byte start marker and hops from segment to segment without looking
    // inside. Running out of data leaves the previous size in place.
    for (std::size_t at = 2; at + 4 <= size;) {
      if (p[at] != 0xff) return;
      const std::uint8_t marker = p[at + 1];
      const std::size_t length = base::getU16(p + at + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
        // Within the segment the height lies at offset 5 and the width at 7, behind marker, length
        // and a precision byte, so 9 bytes are needed.
        if (at + 9 > size) return;
        height_ = base::getU16(p + at + 5);
        width_ = base::getU16(p + at + 7);
        return;
      }
      if (length < 2) return;
      // The length counts its own two bytes but not the marker's. A first segment at 2 with length
      // 16 puts the next one at 20.
      at += 2 + length;
    }
  }

  // Kind 6: rate (u32), channels (u8), frames per packet (u32), cookie
  // length (u16), cookie. A new configuration restarts the timeline.
  void onAudioConfig(const std::uint8_t* p, std::size_t size) {
    // 11 is the fixed part, 4 + 1 + 4 + 2; the cookie follows and has to fit in what remains.
    if (size < 11) return void(++malformed_);
    const std::size_t length = base::getU16(p + 9);
    if (length > size - 11) return void(++malformed_);
    ++audioConfigPackets_;
    audioRate_ = base::getU32(p);
    audioChannels_ = p[4];
    // Cleared before the cookie is parsed, so that if this configuration proves unusable, later
    // packets are not written under the previous one's header.
    adts_.reset();
    const auto config = protocol::audioSpecificConfigFromCookie({p + 11, length});
    const auto info = config ? protocol::parseAudioSpecificConfig(*config) : std::nullopt;
    // ADTS carries AAC Main/LC/SSR/LTP with a tabled rate only.
    if (info && info->objectType >= 1 && info->objectType <= 4 && info->sampleRateIndex < 13 &&
        info->channelConfiguration > 0 && info->channelConfiguration < 8) {
      adts_ = *info;
    }
  }

  // Kind 7: timestamp (u64 ms), one raw AAC access unit.
  void onAudioPacket(const std::uint8_t* p, std::size_t size, double now) {
    if (size < 8) return void(++malformed_);
    const std::uint64_t ms = base::getU64(p);
    // Recorded ahead of the test below, so the summary counts packets that cannot be written as
    // ADTS as well.
    audioTimestamps_.push_back(ms);
    if (log_) {
      std::fprintf(log_, "{\"audioArrivalMs\":%s,\"audioPtsMs\":%llu,\"bytes\":%zu}\n",
                   number((now - (arrivals_.empty() ? now : arrivals_.front())) * 1000).c_str(),
                   static_cast<unsigned long long>(ms), size);
      std::fflush(log_);
    }
    // The ADTS length covers its own 7-byte header; the 8 bytes of timestamp are not part of the
    // access unit.
    const std::size_t frameLength = 7 + (size - 8);
    // The length field has 13 bits, so a longer frame cannot be expressed and is left out.
    if (!audio_ || !adts_ || frameLength > 0x1fff) return;
    const auto profile = static_cast<std::uint8_t>(adts_->objectType - 1);
    const auto rate = static_cast<std::uint8_t>(adts_->sampleRateIndex);
    const auto channels = static_cast<std::uint8_t>(adts_->channelConfiguration);
    // The fields straddle byte borders. For AAC-LC (object type 2, profile 1), rate index 3 and 2
    // channels, bytes 2 and 3 are 0x4c and 0x80. A packet of 208 bytes has a frame length of 207:
    // its top two bits are 0, the middle eight 0x19 and the low three 7, which gives 0xff for byte
    // 5. The ones filling the end of byte 5 and the start of byte 6 are the buffer fullness for a
    // variable rate; the final two zero bits mean one block per frame.
    const std::uint8_t header[7] = {
        0xff, 0xf1,  // sync word, MPEG-4, layer 0, no CRC
        static_cast<std::uint8_t>((profile << 6) | (rate << 2) | (channels >> 2)),
        static_cast<std::uint8_t>(((channels & 3) << 6) | (frameLength >> 11)),
        static_cast<std::uint8_t>((frameLength >> 3) & 0xff),
        static_cast<std::uint8_t>(((frameLength & 7) << 5) | 0x1f),
        0xfc};
    std::fwrite(header, 1, sizeof header, audio_);
    std::fwrite(p + 8, 1, size - 8, audio_);
  }

  void countFrame(double now, bool keyframe, bool region, std::uint64_t ms, std::size_t size) {
    ++frames_;
    keyframes_ += keyframe ? 1 : 0;
    framesWithRegion_ += region ? 1 : 0;
    // Has to precede the log line, which reads front(); the first frame thus logs an arrival of 0.
    arrivals_.push_back(now);
    if (log_) {
      std::fprintf(log_, "{\"arrivalMs\":%s,\"ptsMs\":%llu,\"keyframe\":%s,\"region\":%s,\"bytes\":%zu}\n",
                   number((now - arrivals_.front()) * 1000).c_str(), static_cast<unsigned long long>(ms),
                   keyframe ? "true" : "false", region ? "true" : "false", size);
      // Line by line, so the log can be followed while the recording runs.
      std::fflush(log_);
    }
  }

  const RecordOptions options_;
  std::FILE* video_ = nullptr;
  std::FILE* log_ = nullptr;
  std::FILE* audio_ = nullptr;
  // Set only while the latest audio configuration can be expressed in ADTS; without it no audio is
  // written.
  std::optional<protocol::AudioSpecificConfigInfo> adts_;
  std::uint64_t audioConfigPackets_ = 0;
  std::uint32_t audioRate_ = 0;
  std::uint32_t audioChannels_ = 0;
  // One entry per well-formed audio packet, so its size doubles as the packet count.
  std::vector<std::uint64_t> audioTimestamps_;
  std::uint64_t frames_ = 0;
  std::uint64_t keyframes_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t parameterSetPackets_ = 0;
  std::uint64_t framesWithRegion_ = 0;
  std::uint64_t malformed_ = 0;
  // Size of the latest frame, not of the first, since the helper may change it during a stream.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  // Steady-clock seconds, one per counted frame in order of arrival; the intervals and the mean
  // rate are computed from it.
  std::vector<double> arrivals_;
  std::optional<protocol::StreamStats> lastStats_;
};

// Sets up a control link, opens the video link once that is ready, and blocks in runtime.run()
// until finish() stops it. The callbacks capture this function's locals by reference, which works
// because they run inside that call.
int runRecord(const GlobalOptions& global, const std::vector<std::string>& arguments) {
  auto link = linkOptionsFrom(global);
  if (!link) return kExitUsage;
  const auto options = parseOptions(arguments);
  if (!options) {
    printError(std::string("usage: corvane-phone --url URL ") + kUsage);
    return kExitUsage;
  }
  // Opened before anything connects, so an unwritable path is reported without starting a stream.
  Recorder recorder(*options);
  if (!recorder.open()) return kExitConnectionError;

  // Ctrl-C or SIGTERM ends the recording as its time limit does: the files
  // are closed and the summary printed. One watcher thread takes them; the
  // runtime's threads, started below, inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before the runtime and the watcher exist, as a new thread copies the mask of the
  // one that creates it. A thread with SIGINT unblocked could take the signal and end the process
  // before the files are closed.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platform::asio::AsioRuntime runtime;
  const base::QueuePtr queue = runtime.mainQueue();
  LinkOptions controlOptions = *link;
  controlOptions.role = protocol::ChannelRole::control;
  LinkOptions videoOptions = *link;
  videoOptions.role = protocol::ChannelRole::video;
  auto control = std::make_shared<PhoneLink>(runtime, queue, controlOptions);
  std::shared_ptr<PhoneLink> video;
  int exitCode = 0;
  bool finished = false;
  bool viewportSent = false;

  // The one way to end: the time limit, a signal and a closed link all come here, and the first
  // decides the exit code. The flag is set before the channels are closed, so a close callback
  // this causes finds it and returns. It is a plain bool because all callers run on the main
  // queue.
  auto finish = [&](int code) {
    if (finished) return;
    finished = true;
    exitCode = code;
    // Null when the end comes before the control link was ready.
    if (video) video->channel().close();
    control->channel().close();
    runtime.stop();
  };
  auto onMessage = [&](protocol::ServerMessage message) {
    if (auto* stats = std::get_if<protocol::server::StreamStats>(&message)) recorder.onStats(stats->stats);
    if (auto* notice = std::get_if<protocol::server::Notice>(&message)) printError("notice: " + notice->text);
  };
  auto onClose = [&](std::optional<transport::TransportError> error) {
    if (finished) return;
    if (auto reason = closeReason(error)) printError(*reason);
    // Even an orderly close is a failure here, because the helper ended the stream before the time
    // was up.
    finish(error ? exitCodeFor(error) : kExitConnectionError);
  };

  control->onMessage = onMessage;
  control->onClose = onClose;
  control->onReady = [&] {
    // The phone app opens its video channel once the control channel is up.
    video = std::make_shared<PhoneLink>(runtime, queue, videoOptions);
    video->onMessage = onMessage;
    video->onClose = onClose;
    video->onPacket = [&](std::uint8_t kind, base::SharedBuffer payload) {
      recorder.onPacket(kind, payload);
      // Waits for the first recorded frame, so the recording begins with the full picture, and is
      // sent once.
      if (options->viewport && !viewportSent && recorder.sawFrame()) {
        viewportSent = true;
        video->channel().send(*options->viewport);
      }
    };
    video->onReady = [&] {
      protocol::StreamSettings settings;
      settings.maxWidth = options->maxWidth;
      settings.fps = options->fps;
      settings.quality = options->quality;
      settings.codec = options->codec;
      settings.bitrateKbps = options->bitrateKbps;
      if (!options->audio.empty()) {
        settings.streamAudio = true;
        settings.audioBitrateKbps = options->audioBitrateKbps;
      }
      video->channel().send(protocol::client::StartStream{settings});
      // The time runs from the moment the video link is ready, not from the first frame, so a slow
      // start shortens the material but a stream without frames still ends.
      queue->asyncAfter(options->seconds, [&] { finish(0); });
    };
    video->start();
  };
  control->start();
  // Atomic because the watcher reads it on its own thread while this one clears it.
  std::atomic<bool> running = true;
  std::thread signalWatcher([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // Only hands the call over to the main queue, since finish() and the state it touches belong
    // there.
    if (running) queue->async([&] { finish(0); });
  });
  runtime.run();
  // Cleared before the watcher is woken, so it does not post to a queue that is no longer being
  // run.
  running = false;
  // Wakes the watcher if no signal came; it is blocked here, so the signal
  // reaches sigwait and nothing else.
  pthread_kill(signalWatcher.native_handle(), SIGTERM);
  signalWatcher.join();

  // Printed after a failed connection too, with whatever was received until then; the exit code
  // tells the two apart.
  std::printf("%s\n", recorder.summary().c_str());
  std::fflush(stdout);
  return exitCode;
}

}  // namespace

static CommandRegistration registration{"record", kUsage, &runRecord};

}  // namespace corvane::phone
