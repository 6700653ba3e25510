// A control session's file messages and upload chunks reach its transfer
// service with the channel's transport, and closing the session ends every
// transfer.

#include <gtest/gtest.h>

#include "files/file_transfer_service.hpp"
#include "host_test_support.hpp"

namespace corvane::host {
namespace {

using protocol::ChannelRole;
using testing::HostFixture;
namespace client = protocol::client;
namespace server = protocol::server;

// Lays out an upload packet as the transfer service reads it: the 16 id bytes first, the offset as
// a 64-bit number from byte 16, then the file data. The header size must leave room for both
// fields, because they are written into the payload before the data is appended.
base::SharedBuffer chunk(const base::Uuid& id, std::int64_t offset, base::Bytes data) {
  base::Bytes payload(files::kChunkHeaderSize);
  std::copy(id.bytes().begin(), id.bytes().end(), payload.begin());
  base::putU64(payload.data() + 16, static_cast<std::uint64_t>(offset));
  payload.insert(payload.end(), data.begin(), data.end());
  return base::SharedBuffer(std::move(payload));
}

class ClientSessionFilesTest : public ::testing::Test, public HostFixture {
 protected:
  // The folder is added in the constructor, so it is there before a test connects a channel and
  // asks for a listing.
  ClientSessionFilesTest() { fake.homeFiles->addFolder("/home/user/Downloads"); }
  // Each test runs on its own fixture object and so gets its own id, which its messages and chunks
  // share.
  const base::Uuid id = base::Uuid::random();
};

TEST_F(ClientSessionFilesTest, ListsAndTakesAnUploadIntoDownloads) {
  auto channel = connectAs(ChannelRole::control, "Ada");
  deliver(*channel, client::ListFiles{});
  auto lists = channel->sentOf<server::FileList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, "/home/user/Downloads");

  deliver(*channel, client::StartFileUpload{id, "note.txt", 3});
  channel->deliverPacket(8, chunk(id, 0, {'a', 'b', 'c'}));
  // Running the queue lets the chunk be taken in before the finish message is delivered.
  fake.runtime.runUntilIdle();
  deliver(*channel, client::FinishFileUpload{id});
  std::vector<std::int64_t> acks;
  for (const auto& ack : channel->sentOf<server::FileChunkAck>()) acks.push_back(ack.receivedBytes);
  // Each acknowledgement carries the running total: 0 for the start, then 3 once the three bytes
  // are in.
  EXPECT_EQ(acks, (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(channel->sentOf<server::FileUploadComplete>(),
            (std::vector<server::FileUploadComplete>{{id, "/home/user/Downloads/note.txt", "note.txt"}}));
  EXPECT_EQ(*fake.homeFiles->bytesOf("/home/user/Downloads/note.txt"), (base::Bytes{'a', 'b', 'c'}));
}

// Upload chunks belong to a control channel that has said hello: the same
// bytes arriving on a channel that has not said hello yet, or on the phone's
// video channel, reach no transfer.
TEST_F(ClientSessionFilesTest, ChunksCountOnlyOnTheControlChannelThatStartedTheUpload) {
  auto control = connectAs(ChannelRole::control, "Ada");
  deliver(*control, client::StartFileUpload{id, "note.txt", 3});
  auto anonymous = connect();
  auto video = connectAs(ChannelRole::video, "Ada");
  // Both stray chunks use the right id, offset and length, so only the channel they arrive on can
  // be the reason they are dropped.
  anonymous->deliverPacket(8, chunk(id, 0, {'x', 'y', 'z'}));
  video->deliverPacket(8, chunk(id, 0, {'x', 'y', 'z'}));
  fake.runtime.runUntilIdle();
  EXPECT_EQ(control->sentOf<server::FileChunkAck>().size(), 1u) << "only the acknowledgement of the start";
  EXPECT_TRUE(video->sentMessages().empty());
  EXPECT_EQ(anonymous->closeCalls(), 0) << "a packet is not a message: the channel waits for hello";

  // Offset 0 is still the expected one after the strays, and the finished file holds abc, not xyz.
  control->deliverPacket(8, chunk(id, 0, {'a', 'b', 'c'}));
  fake.runtime.runUntilIdle();
  deliver(*control, client::FinishFileUpload{id});
  EXPECT_EQ(*fake.homeFiles->bytesOf("/home/user/Downloads/note.txt"), (base::Bytes{'a', 'b', 'c'}));
}

TEST_F(ClientSessionFilesTest, TheLimitFollowsTheChannelsTransport) {
  // 200 MiB is 209,715,200 bytes, about 209.7 MB, so it lies above the 104.9 MB named in the
  // relayed reply.
  constexpr std::int64_t k200MiB = 200 << 20;
  auto relayed = connectAs(ChannelRole::control, "Ada", true);
  deliver(*relayed, client::StartFileUpload{id, "big.mov", k200MiB});
  EXPECT_EQ(relayed->sentOf<server::FileTransferError>(),
            (std::vector<server::FileTransferError>{{id, "File size must be between 1 byte and 104.9 MB."}}));

  // The same id and size start normally on a channel that is not relayed, which leaves the
  // transport as the deciding factor.
  auto local = connectAs(ChannelRole::control, "Bea");
  deliver(*local, client::StartFileUpload{id, "big.mov", k200MiB});
  EXPECT_TRUE(local->sentOf<server::FileTransferError>().empty());
  EXPECT_EQ(local->sentOf<server::FileChunkAck>().size(), 1u);
}

TEST_F(ClientSessionFilesTest, ClosingTheSessionMidUploadRemovesTheTemporaryFile) {
  auto channel = connectAs(ChannelRole::control, "Ada");
  deliver(*channel, client::StartFileUpload{id, "half.bin", 10});
  channel->deliverPacket(8, chunk(id, 0, {1, 2, 3, 4, 5}));
  fake.runtime.runUntilIdle();
  // Five of the ten bytes have arrived and one path exists. Without this check, the empty folder
  // at the end could also mean that nothing was ever written.
  ASSERT_EQ(fake.homeFiles->pathsUnder("/home/user/Downloads").size(), 1u);

  channel->triggerClose();
  fake.runtime.runUntilIdle();
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_TRUE(fake.homeFiles->pathsUnder("/home/user/Downloads").empty());
}

}  // namespace
}  // namespace corvane::host
