// FileTransferService on the manual runtime with an in-memory home: listing
// order and roots, download pacing, upload acknowledgements and clean-up,
// and the error texts the phone shows.

#include "files/file_transfer_service.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_home_file_system.hpp"

namespace corvane::files {
namespace {

namespace server = protocol::server;
using platform::fake::FakeFileRevealer;
using platform::fake::FakeHomeFileSystem;

constexpr const char* kHome = "/home/user";

// Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. The result depends on
// position and seed alone, and a longer pattern with the same seed begins with the shorter one.
base::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  base::Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return bytes;
}

// Equal n gives equal identifiers, so a test can rebuild the expected value instead of storing it.
base::Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  bytes[0] = 0xAB;
  return base::Uuid(bytes);
}

// Builds an upload packet as the phone would send it: the identifier in bytes 0 to 15, the file
// offset from byte 16, then the data. The offset is taken as given, which lets tests send gaps and
// repeats.
base::SharedBuffer chunk(const base::Uuid& transferID, std::int64_t offset, const base::Bytes& data) {
  base::Bytes payload(kChunkHeaderSize);
  std::copy(transferID.bytes().begin(), transferID.bytes().end(), payload.begin());
  base::putU64(payload.data() + 16, static_cast<std::uint64_t>(offset));
  payload.insert(payload.end(), data.begin(), data.end());
  return base::SharedBuffer(std::move(payload));
}

// Records what the service sends and leaves time and packet completion to the test. Calls on the
// service are followed by runtime.runUntilIdle() before their results are checked.
class FileTransferServiceTest : public ::testing::Test {
 protected:
  // The completion is kept with the packet so that a test decides when, and with what answer, the
  // transport reports back.
  struct Packet {
    std::uint8_t kind;
    base::SharedBuffer payload;
    FileTransferService::PacketCompletion done;
  };

  // The callbacks capture the fixture and append to messages and packets, so a replacement service
  // writes to the same records as the one before it.
  std::shared_ptr<FileTransferService> makeService(SizeLimits limits = {}) {
    return FileTransferService::create(
        runtime, fs, revealer, [this](protocol::ServerMessage m) { messages.push_back(std::move(m)); },
        [this](std::uint8_t kind, base::SharedBuffer payload, FileTransferService::PacketCompletion done) {
          packets.push_back({kind, std::move(payload), std::move(done)});
        },
        limits);
  }

  // Copies the messages of one type in the order they were sent. The order between different types
  // is lost, so a test that depends on it has to check at separate moments.
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& m : messages) {
      if (const auto* value = std::get_if<T>(&m)) out.push_back(*value);
    }
    return out;
  }

  // Gives the latest error text, or nullopt when none was sent, so "no error" can be compared
  // directly.
  std::optional<std::string> lastError() const {
    auto errors = sent<server::FileTransferError>();
    if (errors.empty()) return std::nullopt;
    return errors.back().message;
  }

  // Completes every packet not completed yet, as the transport would.
  void completePackets(bool accepted = true) {
    // The index carries over between calls, so no completion is called twice. Packets that first
    // appear during the run below stay open until the next call.
    for (; completed < packets.size(); ++completed) {
      if (packets[completed].done) packets[completed].done(accepted);
    }
    runtime.runUntilIdle();
  }

  // Joins the payloads in sending order, not by offset, and does not separate transfers. A test
  // with a second download must clear the packets first.
  base::Bytes downloadedBytes() const {
    base::Bytes out;
    for (const auto& packet : packets) {
      // The payload must be at least one header long, since subspan has no defined result past the
      // end.
      auto span = packet.payload.span().subspan(kChunkHeaderSize);
      out.insert(out.end(), span.begin(), span.end());
    }
    return out;
  }

  base::ManualRuntime runtime;
  std::shared_ptr<FakeHomeFileSystem> fs = std::make_shared<FakeHomeFileSystem>(kHome);
  std::shared_ptr<FakeFileRevealer> revealer = std::make_shared<FakeFileRevealer>();
  std::vector<protocol::ServerMessage> messages;
  std::vector<Packet> packets;
  // Index of the first packet whose completion has not been called. It must return to 0 whenever
  // packets is cleared, or new packets would be skipped.
  std::size_t completed = 0;
  // Members are initialised in declaration order, and makeService reads the runtime, file system
  // and revealer, so this one has to come after them.
  std::shared_ptr<FileTransferService> service = makeService();
};

// --- Listing -----------------------------------------------------------------------

TEST_F(FileTransferServiceTest, ListingWithoutPathShowsDownloadsThenHomeWhenItIsMissing) {
  fs->addFolder("/home/user/Downloads");
  fs->addFolder("/home/user/Documents");
  service->list(std::nullopt);
  runtime.runUntilIdle();
  auto lists = sent<server::FileList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, "/home/user/Downloads");
  EXPECT_EQ(lists[0].displayName, "Downloads");
  EXPECT_EQ(lists[0].parentPath, std::optional<std::string>(kHome));
  // Desktop does not exist; Home comes last.
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& root : lists[0].roots) roots.emplace_back(root.name, root.path);
  EXPECT_EQ(roots, (std::vector<std::pair<std::string, std::string>>{{"Downloads", "/home/user/Downloads"},
                                                                     {"Documents", "/home/user/Documents"},
                                                                     {"Home", kHome}}));

  // With Downloads gone the default falls back to Home. The empty string asks for the default
  // folder just as nullopt did above.
  fs->remove("/home/user/Downloads");
  service->list(std::string());
  runtime.runUntilIdle();
  lists = sent<server::FileList>();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].path, kHome);
  EXPECT_EQ(lists[1].displayName, "Home");
  // Home has no parent path, so the listing offers no way above it.
  EXPECT_EQ(lists[1].parentPath, std::nullopt);
}

TEST_F(FileTransferServiceTest, RootsSharingAFolderAreOfferedOnce) {
  // Desktop now points at Home itself and Documents lies outside it. The outside folder is
  // dropped, and the shared folder appears once under the name that comes first, Desktop, so no
  // separate Home entry follows.
  fs->standardFolders[platform::StandardFolder::desktop] = kHome;
  fs->standardFolders[platform::StandardFolder::documents] = "/srv/shared";
  service->list(std::string(kHome));
  runtime.runUntilIdle();
  auto lists = sent<server::FileList>();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].roots.size(), 1u);
  EXPECT_EQ(lists[0].roots[0].name, "Desktop");
  EXPECT_EQ(lists[0].roots[0].path, kHome);
}

TEST_F(FileTransferServiceTest, ListingOrdersFoldersFirstThenNewestFilesAndSkipsHiddenAndOutsideEntries) {
  // The dates are chosen so that each rule shows. Two files share date 200 and fall back to name
  // order, "Alpha.txt" before "beta.txt". The undated file goes last, and .hidden has the newest
  // date, so it would lead the files if it were not skipped.
  fs->addFolder("/home/user/zzz folder");
  fs->addFolder("/home/user/Alpha");
  fs->addFile("/home/user/old.txt", pattern(10), base::Date{100});
  fs->addFile("/home/user/new.txt", pattern(20), base::Date{300});
  fs->addFile("/home/user/beta.txt", pattern(5), base::Date{200});
  fs->addFile("/home/user/Alpha.txt", pattern(5), base::Date{200});
  fs->addFile("/home/user/undated", pattern(5));
  fs->addFile("/home/user/.hidden", pattern(5), base::Date{999});
  fs->addOutsideLink("/home/user/etc-link");
  service->list(std::string(kHome));
  runtime.runUntilIdle();
  auto lists = sent<server::FileList>();
  ASSERT_EQ(lists.size(), 1u);
  std::vector<std::string> names;
  for (const auto& item : lists[0].items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zzz folder", "new.txt", "Alpha.txt", "beta.txt", "old.txt",
                                             "undated"}));
  // Index 0 is the folder "Alpha" and index 2 is "new.txt", the first entry after the two folders.
  const auto& folder = lists[0].items[0];
  EXPECT_TRUE(folder.isDirectory);
  EXPECT_EQ(folder.size, 0);
  EXPECT_EQ(lists[0].items[2].size, 20);
  EXPECT_EQ(lists[0].items[2].path, "/home/user/new.txt");
  EXPECT_EQ(lists[0].items[2].modifiedAt, base::Date{300});
}

struct ListErrorCase {
  const char* label;
  std::string path;
  std::string error;
};

class ListErrorTest : public FileTransferServiceTest, public ::testing::WithParamInterface<ListErrorCase> {};

// A listing belongs to no transfer, so its error carries no identifier. The file and the link are
// created for the cases that need a path which exists but can't be listed.
TEST_P(ListErrorTest, RepliesWithoutTransferIdentifier) {
  fs->addFile("/home/user/file.txt", pattern(3));
  fs->addOutsideLink("/home/user/out");
  service->list(GetParam().path);
  runtime.runUntilIdle();
  auto errors = sent<server::FileTransferError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].transferID, std::nullopt);
  EXPECT_EQ(errors[0].message, GetParam().error);
}

// Paths that leave Home get a different text from paths inside it that are no folder.
// "/home/user/../other" begins with the home path as text but resolves to /home/other, so
// comparing prefixes before resolving would let it through.
INSTANTIATE_TEST_SUITE_P(
    Paths, ListErrorTest,
    ::testing::Values(ListErrorCase{"OutsideHome", "/etc", "That folder isn't accessible."},
                      ListErrorCase{"DotDotOutOfHome", "/home/user/../other", "That folder isn't accessible."},
                      ListErrorCase{"ThroughOutsideLink", "/home/user/out/sub", "That folder isn't accessible."},
                      ListErrorCase{"Relative", "Documents", "That folder isn't accessible."},
                      ListErrorCase{"Missing", "/home/user/nothing", "Folder not found."},
                      ListErrorCase{"AFile", "/home/user/file.txt", "Folder not found."}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// --- Downloads ---------------------------------------------------------------------

TEST_F(FileTransferServiceTest, DownloadOfOneFullChunkSendsItThenFinishesOnceTheTransportTookIt) {
  // The size equals one chunk exactly, the boundary where a loop could send an empty second chunk.
  // One packet is expected.
  const auto data = pattern(65'536);
  fs->addFile("/home/user/a.bin", data);
  service->requestFile("/home/user/a.bin", id(1), false);
  runtime.runUntilIdle();
  auto starts = sent<server::FileDownloadStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (server::FileDownloadStart{id(1), "a.bin", 65'536}));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].kind, 8);
  EXPECT_EQ(packets[0].payload.headroom(), kChunkHeadroom);
  const auto expectedID = id(1).bytes();
  EXPECT_TRUE(std::equal(expectedID.begin(), expectedID.end(), packets[0].payload.data()));
  EXPECT_EQ(base::getU64(packets[0].payload.data() + 16), 0u);
  // The finish message must wait for the transport to complete the last packet. Sending it earlier
  // would announce the end while data is still queued.
  EXPECT_TRUE(sent<server::FileDownloadFinish>().empty());
  completePackets();
  EXPECT_EQ(sent<server::FileDownloadFinish>(), (std::vector<server::FileDownloadFinish>{{id(1)}}));
  EXPECT_EQ(downloadedBytes(), data);
  EXPECT_EQ(service->downloadCount(), 0u);
}

TEST_F(FileTransferServiceTest, DownloadStopsAfterFourUnacknowledgedChunksAndResumesOnAck) {
  // 300'000 bytes make four full chunks, 262'144 bytes together, and a last one of 37'856.
  const auto data = pattern(300'000);
  fs->addFile("/home/user/big.bin", data);
  service->requestFile("/home/user/big.bin", id(2), false);
  runtime.runUntilIdle();
  // The transport has taken all four packets, yet no fifth follows: the window depends on the
  // phone's acknowledgement, not on the transport's completion.
  completePackets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(base::getU64(packets[3].payload.data() + 16), 3u * 65'536);

  service->acknowledgeDownload(id(9), 1'000'000);  // unknown: ignored
  // Acknowledging the first chunk leaves 196'608 bytes open, which is three chunks, so there is
  // room for one more.
  service->acknowledgeDownload(id(2), 65'536);
  runtime.runUntilIdle();
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[4].payload.size(), kChunkHeaderSize + (300'000 - 4 * 65'536));
  EXPECT_TRUE(sent<server::FileDownloadFinish>().empty());
  completePackets();
  EXPECT_EQ(sent<server::FileDownloadFinish>().size(), 1u);
  EXPECT_EQ(downloadedBytes(), data);
}

// A completion with false means the transport did not take the packet. The download is then
// forgotten, with neither a finish nor an error message.
TEST_F(FileTransferServiceTest, ARefusedChunkDropsTheDownloadSilently) {
  fs->addFile("/home/user/a.bin", pattern(100'000));
  service->requestFile("/home/user/a.bin", id(3), false);
  runtime.runUntilIdle();
  completePackets(false);
  EXPECT_EQ(service->downloadCount(), 0u);
  EXPECT_TRUE(sent<server::FileDownloadFinish>().empty());
  EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(FileTransferServiceTest, AFileThatShrinksFailsClearlyAndOneThatGrowsSendsWhatWasAnnounced) {
  fs->addFile("/home/user/shrinks.bin", pattern(400'000));
  service->requestFile("/home/user/shrinks.bin", id(4), false);
  runtime.runUntilIdle();
  // Four chunks, 262'144 bytes, have been read by now. Only 7'856 remain after the cut, while the
  // announced 400'000 bytes call for another full chunk.
  fs->bytesOf("/home/user/shrinks.bin")->resize(270'000);
  service->acknowledgeDownload(id(4), 4 * 65'536);
  runtime.runUntilIdle();
  completePackets();
  EXPECT_EQ(lastError(), "Read failed: The file got shorter while it was being sent.");
  EXPECT_TRUE(sent<server::FileDownloadFinish>().empty());
  EXPECT_EQ(service->downloadCount(), 0u);

  // Both are reset together, so that downloadedBytes sees the second transfer alone and
  // completePackets starts at its first packet.
  packets.clear();
  completed = 0;
  fs->addFile("/home/user/grows.bin", pattern(300'000));
  service->requestFile("/home/user/grows.bin", id(5), false);
  runtime.runUntilIdle();
  // The grown content starts with the same 300'000 bytes. The size announced at the start stays
  // the limit, so the 200'000 added bytes are not sent.
  auto grown = pattern(500'000);
  *fs->bytesOf("/home/user/grows.bin") = grown;
  service->acknowledgeDownload(id(5), 4 * 65'536);
  runtime.runUntilIdle();
  completePackets();
  EXPECT_EQ(sent<server::FileDownloadFinish>().size(), 1u);
  EXPECT_EQ(downloadedBytes(), base::Bytes(grown.begin(), grown.begin() + 300'000));
}

struct DownloadErrorCase {
  const char* label;
  std::string path;
  bool isRemote;
  std::string error;
};

class DownloadErrorTest : public FileTransferServiceTest, public ::testing::WithParamInterface<DownloadErrorCase> {};

// These requests fail before anything is announced: the phone gets one error with its identifier,
// and neither a start message nor a packet.
TEST_P(DownloadErrorTest, RepliesWithTheTransferIdentifierAndSendsNothing) {
  // The first limit applies to remote requests and the second to local ones. Small values let a
  // file of 2'000'000 bytes fall between them.
  service = makeService({1'500'000, 3'000'000});
  fs->addFile("/home/user/empty.txt", {});
  fs->addFile("/home/user/two-mb.bin", pattern(2'000'000));
  fs->addFolder("/home/user/Folder");
  fs->addSpecial("/home/user/fifo");
  fs->addOutsideLink("/home/user/passwd-link");
  service->requestFile(GetParam().path, id(7), GetParam().isRemote);
  runtime.runUntilIdle();
  auto errors = sent<server::FileTransferError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].transferID, id(7));
  EXPECT_EQ(errors[0].message, GetParam().error);
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(sent<server::FileDownloadStart>().empty());
}

// A fifo gets the same answer as an empty file. "/home/user/../../etc/passwd" resolves to
// /etc/passwd and is refused like the direct path, and a link inside Home is judged by where it
// leads.
INSTANTIATE_TEST_SUITE_P(
    Requests, DownloadErrorTest,
    ::testing::Values(
        DownloadErrorCase{"Empty", "/home/user/empty.txt", false, "File is empty."},
        DownloadErrorCase{"Folder", "/home/user/Folder", false, "Folders and app bundles can't be downloaded directly."},
        DownloadErrorCase{"OutsideHome", "/etc/passwd", false, "That file isn't accessible."},
        DownloadErrorCase{"DotDot", "/home/user/../../etc/passwd", false, "That file isn't accessible."},
        DownloadErrorCase{"LinkOutOfHome", "/home/user/passwd-link", false, "That file isn't accessible."},
        DownloadErrorCase{"Fifo", "/home/user/fifo", false, "File is empty."},
        DownloadErrorCase{"OverTheRelayLimit", "/home/user/two-mb.bin", true, "File exceeds the 1.5 MB limit."}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// The counterpart to the relay case above: the same 2'000'000 bytes pass because the request is
// local and the limit is 3'000'000.
TEST_F(FileTransferServiceTest, TheLocalLimitIsLargerThanTheRelayOne) {
  service = makeService({1'500'000, 3'000'000});
  fs->addFile("/home/user/two-mb.bin", pattern(2'000'000));
  service->requestFile("/home/user/two-mb.bin", id(8), false);
  runtime.runUntilIdle();
  EXPECT_EQ(lastError(), std::nullopt);
  EXPECT_EQ(sent<server::FileDownloadStart>().size(), 1u);
}

// --- Uploads -----------------------------------------------------------------------

TEST_F(FileTransferServiceTest, UploadIsAcknowledgedEvery128KiBAndSavedInDownloads) {
  const auto data = pattern(300'000, 7);
  service->startUpload(id(10), "  photo.jpg ", 300'000, false);
  runtime.runUntilIdle();
  // The acknowledgement for 0 bytes comes before any data has arrived, so it confirms the start
  // itself.
  EXPECT_EQ(sent<server::FileChunkAck>(), (std::vector<server::FileChunkAck>{{id(10), 0}}));
  EXPECT_TRUE(fs->has("/home/user/Downloads")) << "Downloads is created when missing";
  // Sends five chunks, the last one 37'856 bytes long. std::min keeps its end inside the data.
  for (std::size_t offset = 0; offset < data.size(); offset += 65'536) {
    const auto end = std::min(data.size(), offset + 65'536);
    service->handlePacket(8, chunk(id(10), static_cast<std::int64_t>(offset),
                                   base::Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                               data.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  runtime.runUntilIdle();
  std::vector<std::int64_t> acks;
  for (const auto& ack : sent<server::FileChunkAck>()) acks.push_back(ack.receivedBytes);
  // After the initial 0, the second and fourth chunks reach multiples of 131'072. The fifth is
  // acknowledged because it completes the file, although it falls short of the next multiple.
  EXPECT_EQ(acks, (std::vector<std::int64_t>{0, 131'072, 262'144, 300'000}));

  service->finishUpload(id(10));
  runtime.runUntilIdle();
  EXPECT_EQ(sent<server::FileUploadComplete>(),
            (std::vector<server::FileUploadComplete>{{id(10), "/home/user/Downloads/photo.jpg", "photo.jpg"}}));
  ASSERT_TRUE(fs->bytesOf("/home/user/Downloads/photo.jpg"));
  EXPECT_EQ(*fs->bytesOf("/home/user/Downloads/photo.jpg"), data);
  // The finished file is the only entry, so no temporary file has stayed behind.
  EXPECT_EQ(fs->pathsUnder("/home/user/Downloads"), (std::vector<std::string>{"/home/user/Downloads/photo.jpg"}));
}

TEST_F(FileTransferServiceTest, TheSameNameTwiceKeepsTheFirstFile) {
  // This file already holds the requested name, so the upload would otherwise become "notes
  // (2).txt".
  fs->addFile("/home/user/Downloads/notes.txt", pattern(4, 1));
  service->startUpload(id(11), "notes.txt", 3, false);
  service->handlePacket(8, chunk(id(11), 0, {1, 2, 3}));
  // A file taking the planned name meanwhile moves the upload on.
  fs->addFile("/home/user/Downloads/notes (2).txt", pattern(2));
  service->finishUpload(id(11));
  runtime.runUntilIdle();
  auto done = sent<server::FileUploadComplete>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fileName, "notes (3).txt");
  EXPECT_EQ(*fs->bytesOf("/home/user/Downloads/notes.txt"), pattern(4, 1));
  EXPECT_EQ(*fs->bytesOf("/home/user/Downloads/notes (3).txt"), (base::Bytes{1, 2, 3}));
}

TEST_F(FileTransferServiceTest, AnUploadNameCannotLeaveDownloads) {
  // Start, chunk and finish are issued without running the runtime in between, so the service has
  // to keep them in call order. Dropping the slashes from "../../.bashrc" joins the dots to
  // ".....bashrc", one plain name inside Downloads.
  service->startUpload(id(12), "../../.bashrc", 2, false);
  service->handlePacket(8, chunk(id(12), 0, {1, 2}));
  service->finishUpload(id(12));
  runtime.runUntilIdle();
  auto done = sent<server::FileUploadComplete>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].savedPath, "/home/user/Downloads/.....bashrc");
  EXPECT_FALSE(fs->has("/home/user/.bashrc"));
}

// Describes the second chunk of an upload whose first chunk was accepted. The offset and length
// together decide which rule it breaks.
struct UploadFailureCase {
  const char* label;
  std::int64_t secondOffset;
  std::size_t secondLength;
  std::string error;
};

class UploadFailureTest : public FileTransferServiceTest, public ::testing::WithParamInterface<UploadFailureCase> {};

TEST_P(UploadFailureTest, FailsTheUploadAndLeavesNoFile) {
  service->startUpload(id(13), "doc.pdf", 100, false);
  // Half of the announced 100 bytes arrive correctly, so the next valid offset is 50 and a
  // temporary file has to be cleaned up.
  service->handlePacket(8, chunk(id(13), 0, pattern(50)));
  service->handlePacket(8, chunk(id(13), GetParam().secondOffset, pattern(GetParam().secondLength)));
  runtime.runUntilIdle();
  auto errors = sent<server::FileTransferError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (server::FileTransferError{id(13), GetParam().error}));
  EXPECT_TRUE(fs->pathsUnder("/home/user/Downloads").empty());
  // The upload is gone: later chunks and the finish get no answer.
  const auto before = messages.size();
  // This chunk would have been valid before the failure, so silence here shows that the upload was
  // dropped and not merely paused.
  service->handlePacket(8, chunk(id(13), 50, pattern(10)));
  service->finishUpload(id(13));
  runtime.runUntilIdle();
  EXPECT_EQ(messages.size(), before);
}

// With 50 bytes received, offset 60 leaves a gap and offset 0 goes back. Offset 50 is right, but
// 50 + 51 is 101, one byte over the announced size.
INSTANTIATE_TEST_SUITE_P(Chunks, UploadFailureTest,
                         ::testing::Values(UploadFailureCase{"OutOfOrder", 60, 10, "Upload out of order."},
                                           UploadFailureCase{"Repeated", 0, 10, "Upload out of order."},
                                           UploadFailureCase{"PastTheSize", 50, 51, "Upload exceeded expected size."}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(FileTransferServiceTest, AFullDiskFailsTheUploadWithoutHarmingOtherFiles) {
  fs->addFile("/home/user/Downloads/keep.txt", pattern(100));
  // Leaves room for 70'000 bytes besides the existing file. The first chunk of 65'536 fits and
  // leaves 4'464, so the second one fails during writing and not at the start.
  fs->capacity = 100 + 70'000;
  service->startUpload(id(14), "big.bin", 200'000, false);
  service->handlePacket(8, chunk(id(14), 0, pattern(65'536)));
  service->handlePacket(8, chunk(id(14), 65'536, pattern(65'536)));
  runtime.runUntilIdle();
  EXPECT_EQ(lastError(), "Couldn't write file: No space left on device");
  EXPECT_EQ(fs->pathsUnder("/home/user/Downloads"), (std::vector<std::string>{"/home/user/Downloads/keep.txt"}));
  EXPECT_EQ(*fs->bytesOf("/home/user/Downloads/keep.txt"), pattern(100));
}

TEST_F(FileTransferServiceTest, StartAndFinishErrors) {
  // An empty upload is refused, and the other two are one byte over their limit. The text names
  // the limit that applies, relay or local, even when the size is too small.
  service->startUpload(id(15), "a", 0, false);
  service->startUpload(id(16), "b", kRelaySizeLimit + 1, true);
  service->startUpload(id(17), "c", kLocalSizeLimit + 1, false);
  runtime.runUntilIdle();
  auto errors = sent<server::FileTransferError>();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, "File size must be between 1 byte and 524.3 MB.");
  EXPECT_EQ(errors[1].message, "File size must be between 1 byte and 104.9 MB.");
  EXPECT_EQ(errors[2].message, "File size must be between 1 byte and 524.3 MB.");

  // Only 4 of 10 bytes arrive before the finish. The partial file must be removed, not saved under
  // its final name.
  service->startUpload(id(18), "partial.txt", 10, false);
  service->handlePacket(8, chunk(id(18), 0, pattern(4)));
  service->finishUpload(id(18));
  runtime.runUntilIdle();
  EXPECT_EQ(lastError(), "Upload incomplete.");
  EXPECT_TRUE(fs->pathsUnder("/home/user/Downloads").empty());
}

TEST_F(FileTransferServiceTest, CancellingRemovesTemporaryFilesAndForgetsTransfers) {
  fs->addFile("/home/user/a.bin", pattern(300'000));
  // Both uploads and the download are under way at once, so cancelling has to deal with a started
  // upload, one holding data and a running download.
  service->startUpload(id(20), "one.txt", 10, false);
  service->startUpload(id(21), "two.txt", 10, false);
  service->requestFile("/home/user/a.bin", id(22), false);
  service->handlePacket(8, chunk(id(20), 0, pattern(5)));
  runtime.runUntilIdle();
  EXPECT_EQ(fs->pathsUnder("/home/user/Downloads").size(), 2u);
  // The temporary name starts with a dot, which keeps it out of listings. It includes the transfer
  // identifier, so two uploads of the same name don't share a file.
  EXPECT_EQ(fs->pathsUnder("/home/user/Downloads")[0],
            "/home/user/Downloads/.one.txt." + id(20).toString() + ".pallimo-part");

  // Cancelling one transfer must leave the other upload's temporary file in place.
  service->cancel(id(21));
  runtime.runUntilIdle();
  EXPECT_EQ(fs->pathsUnder("/home/user/Downloads").size(), 1u);

  // Cancelling is silent: the count must not change, so the phone gets no error for transfers
  // dropped this way.
  const auto before = messages.size();
  service->cancelAll();
  // The session lets go of the service right after; the cancel still runs.
  service.reset();
  runtime.runUntilIdle();
  EXPECT_TRUE(fs->pathsUnder("/home/user/Downloads").empty());
  EXPECT_EQ(messages.size(), before);
}

TEST_F(FileTransferServiceTest, PacketsOfOtherKindsAndShortChunksAreIgnored) {
  service->startUpload(id(23), "x", 10, false);
  runtime.runUntilIdle();
  const auto before = messages.size();
  // The chunk itself would be valid for this upload, so the packet kind alone causes it to be
  // ignored.
  service->handlePacket(4, chunk(id(23), 0, pattern(10)));
  // 23 bytes are one short of the 16 for the identifier and 8 for the offset. Such a packet gets
  // no reply and leaves the running upload alone.
  service->handlePacket(8, base::SharedBuffer(base::Bytes(23)));
  runtime.runUntilIdle();
  EXPECT_EQ(messages.size(), before);
  EXPECT_EQ(service->uploadCount(), 1u);
}

// The "./" is resolved before the path reaches the revealer. The flag is true for a folder and
// false for a file, and missing or outside paths are dropped without an error.
TEST_F(FileTransferServiceTest, RevealShowsOnlyWhatExistsInsideHome) {
  fs->addFile("/home/user/Documents/report.pdf", pattern(3));
  service->reveal("/home/user/Documents/./report.pdf");
  service->reveal("/home/user/Documents");
  service->reveal("/home/user/missing.pdf");
  service->reveal("/etc/passwd");
  runtime.runUntilIdle();
  EXPECT_EQ(revealer->reveals, (std::vector<FakeFileRevealer::Reveal>{{"/home/user/Documents/report.pdf", false},
                                                                      {"/home/user/Documents", true}}));
}

}  // namespace
}  // namespace corvane::files
