#pragma once

// AAC encoders for tests. The factory records every creation (its settings)
// and can refuse; every encoder it made stays reachable through `created`
// (a shared record, so a test reads it after the owner dropped the encoder).
// By default each block gives one packet whose bytes are "AAC" and the
// block's number; a test can make blocks fail or give no packet.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "platform/aac_encoder.hpp"

namespace corvane::platform::fake {

struct FakeAacEncoderRecord {
  AacEncoderSettings settings;
  std::vector<std::int64_t> bitRateSets;
  std::int64_t bitRate = 0;
  // Every block, as the bytes of its first buffer.
  std::vector<base::Bytes> blocks;
  bool destroyed = false;

  // Scripting.
  int encodeStatus = 0;        // non-zero: blocks fail with it
  bool producePackets = true;  // false: blocks give no packet
  base::Bytes cookie = {0x03, 0x80, 0x80, 0x80, 0x00};
};

class FakeAacEncoder final : public AacEncoder {
 public:
  explicit FakeAacEncoder(std::shared_ptr<FakeAacEncoderRecord> record) : record_(std::move(record)) {}
  ~FakeAacEncoder() override { record_->destroyed = true; }

  std::int64_t bitRate() const override { return record_->bitRate; }
  void setBitRate(std::int64_t bitRate) override {
    record_->bitRateSets.push_back(bitRate);
    record_->bitRate = bitRate;
  }
  base::Bytes magicCookie() const override { return record_->cookie; }
  std::size_t maximumOutputPacketSize() const override { return 1536; }
  int encode(std::span<const std::span<const std::uint8_t>> buffers, std::size_t capacity, base::Bytes& out) override {
    record_->blocks.emplace_back(buffers.empty() ? base::Bytes{} : base::Bytes(buffers[0].begin(), buffers[0].end()));
    if (record_->encodeStatus != 0) return record_->encodeStatus;
    if (!record_->producePackets || capacity < 4) return 0;
    const auto index = static_cast<std::uint8_t>(record_->blocks.size() - 1);
    out.insert(out.end(), {'A', 'A', 'C', index});
    return 0;
  }

 private:
  std::shared_ptr<FakeAacEncoderRecord> record_;
};

class FakeAacEncoderFactory final : public AacEncoderFactory {
 public:
  bool refuse = false;
  std::vector<AacEncoderSettings> requests;
  std::vector<std::shared_ptr<FakeAacEncoderRecord>> created;

  std::unique_ptr<AacEncoder> create(const AacEncoderSettings& settings) override {
    requests.push_back(settings);
    if (refuse) return nullptr;
    auto record = std::make_shared<FakeAacEncoderRecord>();
    record->settings = settings;
    record->bitRate = settings.bitRate;
    created.push_back(record);
    return std::make_unique<FakeAacEncoder>(record);
  }
};

}  // namespace corvane::platform::fake
