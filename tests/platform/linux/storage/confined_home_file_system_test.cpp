// The confined home folder on real directories: links out of home refused
// wherever they appear (in a request, in a listing, swapped in while a
// program races the reads), links inside home kept working, special files
// never opened, new files never written through a planted link and never
// moved over an existing file; and the transfer service on a full disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/manual_runtime.hpp"
#include "files/file_transfer_service.hpp"
#include "platform/linux/storage/confined_home_file_system.hpp"

namespace corvane::platform::storage {
namespace {

namespace fs = std::filesystem;
using Code = FileError::Code;

// Stands in files outside home; if it turns up in a read, the confinement was broken.
const std::string kSecret = "SECRET OUTSIDE HOME";

// Builds a home and a sibling folder outside it in a fresh temporary directory, then opens the
// confined file system on that home.
class ConfinedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-files-XXXXXX").string();
    // mkdtemp writes the chosen name back into the string, so the pattern has to be a mutable
    // buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself lie behind a link. Without resolving it here, the paths
    // the tests expect would differ from the resolved ones the file system returns.
    root = fs::canonical(pattern);
    home = root / "home";
    // Home and outside share a parent, so "../outside" leads from one to the other.
    outside = root / "outside";
    fs::create_directories(home / "Documents" / "Reports");
    fs::create_directories(outside / "dir");
    write(outside / "secret.txt", kSecret);
    write(outside / "dir" / "secret.txt", kSecret);
    write(home / "Documents" / "report.txt", "inside");
    // The configuration folder does not exist yet; opening has to work without it.
    files = ConfinedHomeFileSystem::open(home.string(), (home / ".config").string());
    ASSERT_TRUE(files);
  }
  void TearDown() override {
    // Let go of the file system before its directory tree is deleted.
    files.reset();
    fs::remove_all(root);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Reads with a plain stream that follows links, so the tests can look at the disk without going
  // through the code under test.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sizes the buffer from the open file, reads from offset 0 and keeps the bytes that were read. A
  // failed read gives "<error>", which matches no expected content.
  std::string readAll(ReadableFile& file) {
    std::string out(static_cast<std::size_t>(file.size()), '\0');
    auto n = file.readAt(0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return n ? out.substr(0, n.value()) : "<error>";
  }
  std::string path(const std::string& relative) const { return (home / relative).string(); }

  fs::path root, home, outside;
  std::shared_ptr<ConfinedHomeFileSystem> files;
};

// --- Paths and links out of home ------------------------------------------------------

struct EscapeCase {
  // Becomes the name of the test, so it may hold only characters that are valid there.
  const char* label;
  // Set up under home, then `request` (relative to home unless absolute).
  std::function<void(const fs::path& home, const fs::path& outside)> plant;
  std::string request;
};

// Joins the directory fixture with the parameter, so each case gets a fresh home to plant its link
// in.
class EscapeTest : public ConfinedHomeTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeTest, NothingOutsideHomeIsResolvedListedOrRead) {
  // The link is planted after the home was opened, so the check has to happen at the time of the
  // request.
  GetParam().plant(home, outside);
  const std::string request = GetParam().request.front() == '/' ? GetParam().request : path(GetParam().request);
  auto resolved = files->resolve(request);
  // The path is printed only on failure, when there is a value to take it from.
  EXPECT_FALSE(resolved.ok()) << resolved->path;
  auto opened = files->openForReading(request);
  EXPECT_FALSE(opened.ok());
  EXPECT_FALSE(files->list(request).ok());
  // Writing is held to the same rule as reading: neither a file nor a folder may be made through
  // the request.
  EXPECT_FALSE(files->createTemporary(request, "x").ok());
  EXPECT_FALSE(files->createDirectories(request + "/new").ok());
  // A refusal alone would not prove that nothing was created first, so the folders outside are
  // checked as well.
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_FALSE(fs::exists(outside / "dir" / "x"));
  EXPECT_FALSE(fs::exists(outside / "dir" / "new"));
}

// For requests that leave home by their text alone, without a link.
void noPlant(const fs::path&, const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    Requests, EscapeTest,
    ::testing::Values(
        EscapeCase{"DotDotOutOfHome", noPlant, "../outside/dir"},
        EscapeCase{"AbsolutePathOutside", noPlant, "/etc"},
        EscapeCase{"DeepDotDot", noPlant, "Documents/../../../outside/dir"},
        EscapeCase{"RelativeLinkOut",
                   [](const fs::path& h, const fs::path&) { fs::create_directory_symlink("../outside/dir", h / "out"); },
                   "out"},
        EscapeCase{"AbsoluteLinkOut",
                   [](const fs::path& h, const fs::path& o) { fs::create_directory_symlink(o / "dir", h / "out"); },
                   "out"},
        EscapeCase{"LinkOutInTheMiddle",
                   [](const fs::path& h, const fs::path& o) { fs::create_directory_symlink(o, h / "Documents" / "o"); },
                   "Documents/o/dir"},
        EscapeCase{"LinkToRoot",
                   [](const fs::path& h, const fs::path&) { fs::create_directory_symlink("/", h / "root"); },
                   "root/etc"},
        EscapeCase{"ChainEndingOutside",
                   [](const fs::path& h, const fs::path&) {
                     // The first hop goes down and up again but stays in home; the second climbs
                     // out. Checking just the first target would let this pass.
                     fs::create_directory_symlink("Documents/../hop2", h / "hop1");
                     fs::create_directory_symlink("../../outside/dir", h / "hop2");
                   },
                   "hop1"},
        EscapeCase{"LinkLoop",
                   [](const fs::path& h, const fs::path&) {
                     // The links point at each other, so resolving has to give up with an error
                     // instead of following them forever.
                     fs::create_symlink("b", h / "a");
                     fs::create_symlink("a", h / "b");
                   },
                   "a"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// Resolving returns the path with its links replaced, so different ways to one file give the same
// answer.
TEST_F(ConfinedHomeTest, LinksThatStayInsideHomeWork) {
  fs::create_directory_symlink(home / "Documents", home / "docs");          // absolute
  fs::create_symlink("Documents/report.txt", home / "report-link");         // relative
  // The target counts from the folder that holds the link: from Documents/Reports, two steps up is
  // home, and then down to Documents again.
  fs::create_directory_symlink("../../Documents", home / "Documents" / "Reports" / "up");
  auto resolved = files->resolve(path("docs/report.txt"));
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->path, path("Documents/report.txt"));
  ASSERT_TRUE(resolved->info);
  EXPECT_EQ(resolved->info->kind, FileKind::regular);
  // The size is that of the target, the six bytes of "inside", not that of a link.
  EXPECT_EQ(resolved->info->size, 6);

  auto viaRelative = files->openForReading(path("report-link"));
  ASSERT_TRUE(viaRelative.ok());
  EXPECT_EQ(readAll(*viaRelative.value()), "inside");
  auto viaUp = files->resolve(path("Documents/Reports/up/report.txt"));
  ASSERT_TRUE(viaUp.ok());
  EXPECT_EQ(viaUp->path, path("Documents/report.txt"));

  auto missing = files->resolve(path("Documents/nothing.txt"));
  ASSERT_TRUE(missing.ok());
  // A missing file inside home resolves without info, so a caller can tell "not there" from "not
  // allowed".
  EXPECT_FALSE(missing->info);
}

TEST_F(ConfinedHomeTest, ListingsResolveLinksAndMarkTheOnesLeadingOut) {
  fs::create_directory_symlink(outside / "dir", home / "escape");
  fs::create_symlink(home / "Documents" / "report.txt", home / "report-link");
  fs::create_symlink("nowhere", home / "dangling");
  // A FIFO has to show up in the listing without being opened.
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  auto listing = files->list(home.string());
  ASSERT_TRUE(listing.ok());
  std::map<std::string, DirectoryEntry> byName;
  for (auto& entry : listing->entries) byName[entry.name] = entry;
  // Documents from the fixture and the four entries made here. A link leading out is still listed
  // by name, so the count includes it.
  ASSERT_EQ(byName.size(), 5u);
  // A link out has neither a path nor info, so the listing tells nothing about its target. The
  // dangling link below keeps its path, because that still lies in home, and lacks only the info.
  EXPECT_FALSE(byName["escape"].resolvedPath);
  EXPECT_FALSE(byName["escape"].info);
  EXPECT_EQ(byName["report-link"].resolvedPath, path("Documents/report.txt"));
  EXPECT_EQ(byName["report-link"].info->kind, FileKind::regular);
  EXPECT_EQ(byName["dangling"].resolvedPath, path("nowhere"));
  EXPECT_FALSE(byName["dangling"].info);
  // Anything that is neither a regular file nor a folder is reported as other.
  EXPECT_EQ(byName["pipe"].info->kind, FileKind::other);
  EXPECT_EQ(byName["Documents"].info->kind, FileKind::directory);
}

// --- Swaps while the helper works ---------------------------------------------------

TEST_F(ConfinedHomeTest, AFolderSwappedForALinkOutBetweenListingAndDownloadIsRefused) {
  fs::create_directories(home / "dir");
  // The file has the same name as the one in outside/dir, so the listed path still leads to a file
  // after the swap.
  write(home / "dir" / "secret.txt", "harmless");
  auto listing = files->list(path("dir"));
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->entries.size(), 1u);
  // This is the path a client would send back for a download; it was valid when it was listed.
  const auto listedPath = *listing->entries[0].resolvedPath;

  fs::rename(home / "dir", home / "old");
  // From here the listed path runs through a link out of home.
  fs::create_directory_symlink(outside / "dir", home / "dir");
  auto opened = files->openForReading(listedPath);
  ASSERT_FALSE(opened.ok());
  // The reason matters too: the path is refused as outside home, not reported as missing.
  EXPECT_EQ(opened.error().code, Code::outsideHome);
  EXPECT_FALSE(files->list(path("dir")).ok());
}

TEST_F(ConfinedHomeTest, AProgramFlippingAFolderAndALinkOutNeverGetsASecretRead) {
  fs::create_directories(home / "real");
  // The harmless file and the secret one share a name, so the content read tells which side of the
  // flip was opened.
  write(home / "real" / "secret.txt", "harmless");
  fs::create_directory_symlink(outside / "dir", home / "evil");
  fs::create_directory_symlink(home / "real", home / "flip");  // starts inside
  std::atomic<bool> stop{false};
  // Each round points flip out of home, then takes it away, then points it back inside.
  std::thread racer([&] {
    // Flips the name between a link into home and a link out, atomically.
    while (!stop.load()) {
      ::renameat(AT_FDCWD, (home / "evil").c_str(), AT_FDCWD, (home / "flip").c_str());
      // The rename above used up the name evil, so it is made again; the next rename moves flip
      // onto it and leaves flip missing until the last step.
      fs::create_directory_symlink(outside / "dir", home / "evil");
      ::renameat(AT_FDCWD, (home / "flip").c_str(), AT_FDCWD, (home / "evil").c_str());
      // With an error code these calls do not throw when flip is already gone or already there; an
      // exception leaving the thread would end the process.
      std::error_code ignored;
      fs::remove(home / "flip", ignored);
      fs::create_directory_symlink(home / "real", home / "flip", ignored);
    }
  });
  int reads = 0;
  for (int i = 0; i < 3000; ++i) {
    auto opened = files->openForReading(path("flip/secret.txt"));
    // Expected whenever flip is missing or points out at that moment. Only opens that succeed can
    // leak something.
    if (!opened.ok()) continue;
    ++reads;
    // The link may have flipped again since the open; the read must still come from the file that
    // was opened.
    ASSERT_EQ(readAll(*opened.value()), "harmless") << "read outside home on try " << i;
    auto listing = files->list(path("flip"));
    if (listing.ok()) {
      // Listings race in the same way: one may fail, but one that succeeds must not name the file
      // outside.
      for (const auto& entry : listing->entries) ASSERT_NE(entry.resolvedPath, (outside / "dir" / "secret.txt").string());
    }
  }
  // The racer loops until this is set, so it must come before join().
  stop = true;
  racer.join();
  EXPECT_EQ(read(outside / "dir" / "secret.txt"), kSecret);
  // Recorded, not checked, because how many opens succeed depends on timing.
  RecordProperty("successfulReads", reads);
}

// --- Special files ------------------------------------------------------------------

TEST_F(ConfinedHomeTest, FifosDevicesAndSocketsAreNeverOpened) {
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  // Opening the FIFO for reading would wait for a writer; it must not.
  auto pipe = files->openForReading(path("pipe"));
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().code, Code::notRegular);

  // bind() creates the socket's entry in the file system, which is all this part needs; nothing
  // listens on it.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socketPath = (home / "sock").string();
  // The structure was zeroed, so copying at most one byte less than the field holds leaves the
  // path terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(files->openForReading(socketPath).error().code, Code::notRegular);
  ::close(s);

  // Making a device node needs privileges, so this check runs only where the call succeeds.
  if (::mknod((home / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    EXPECT_EQ(files->openForReading(path("null")).error().code, Code::notRegular);
  }
  // A folder counts as not regular as well; it is listed, not opened for reading.
  EXPECT_EQ(files->openForReading(path("Documents")).error().code, Code::notRegular);
}

// --- Creating files -----------------------------------------------------------------

TEST_F(ConfinedHomeTest, ATemporaryFileIsNeverWrittenThroughAPlantedLink) {
  fs::create_directories(home / "Downloads");
  // The link waits at the very name the temporary file will get.
  fs::create_symlink(outside / "secret.txt", home / "Downloads" / ".a.part");
  auto created = files->createTemporary(path("Downloads"), ".a.part");
  // The call succeeds by removing the link and creating a new file, not by opening what the link
  // points to.
  ASSERT_TRUE(created.ok());
  const std::string data = "upload";
  ASSERT_TRUE(created.value()->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}).ok());
  EXPECT_EQ(read(outside / "secret.txt"), kSecret);
  EXPECT_FALSE(fs::is_symlink(home / "Downloads" / ".a.part"));

  // The commit never replaces what holds the final name, a link included.
  fs::create_symlink(outside / "secret.txt", home / "Downloads" / "a.txt");
  // A link holding the final name counts as taken, even though it leads out of home.
  auto taken = created.value()->commit("a.txt");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code, Code::exists);
  // A refused commit leaves the temporary file usable, so the caller can try the next name with
  // the data already written.
  auto saved = created.value()->commit("a (2).txt");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value(), path("Downloads/a (2).txt"));
  EXPECT_EQ(read(home / "Downloads" / "a (2).txt"), "upload");
  EXPECT_EQ(read(outside / "secret.txt"), kSecret);
  // After the commit the data stands under the final name alone.
  EXPECT_FALSE(fs::exists(home / "Downloads" / ".a.part"));
}

TEST_F(ConfinedHomeTest, ANameThatReappearsBeforeTheExclusiveCreateFails) {
  // What stands at the name is removed first; a folder cannot be, so the
  // exclusive create fails instead of writing into anything.
  fs::create_directories(home / "Downloads" / ".b.part");
  EXPECT_FALSE(files->createTemporary(path("Downloads"), ".b.part").ok());
  // A name must be one plain path component. For the others exists() answers true, so code looking
  // for a free name does not settle on one of them.
  for (const char* name : {"..", ".", "a/b", ""}) {
    EXPECT_FALSE(files->createTemporary(path("Downloads"), name).ok()) << name;
    EXPECT_TRUE(files->exists(path("Downloads"), name)) << name;
  }
}

TEST_F(ConfinedHomeTest, ADiscardedOrDestroyedTemporaryFileIsRemoved) {
  fs::create_directories(home / "Downloads");
  {
    // The file is not committed, so leaving this scope destroys the object and the file with it.
    auto created = files->createTemporary(path("Downloads"), ".c.part");
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(fs::exists(home / "Downloads" / ".c.part"));
  }
  EXPECT_FALSE(fs::exists(home / "Downloads" / ".c.part"));
}

TEST_F(ConfinedHomeTest, FoldersAreCreatedThroughLinksInsideHomeOnly) {
  fs::create_directory_symlink("Documents", home / "docs");
  // Both levels are missing and both are created, at the real place behind the link.
  ASSERT_TRUE(files->createDirectories(path("docs/New/Deeper")).ok());
  EXPECT_TRUE(fs::is_directory(home / "Documents" / "New" / "Deeper"));
  fs::create_directory_symlink(outside, home / "out");
  EXPECT_FALSE(files->createDirectories(path("out/New")).ok());
  // The refusal has to come before anything is created, so no part of the path may be left
  // outside.
  EXPECT_FALSE(fs::exists(outside / "New"));
}

// --- Standard folders ---------------------------------------------------------------

TEST_F(ConfinedHomeTest, StandardFoldersComeFromUserDirsWithTheUsualNamesAsFallback) {
  // There is no user-dirs file yet, so the usual name is used. The folder itself does not exist
  // either; the call only names it.
  EXPECT_EQ(files->standardFolderPath(StandardFolder::downloads), path("Downloads"));
  fs::create_directories(home / ".config");
  // Written after the file system was opened, and the answers below follow it, so the file is read
  // at the time of the call.
  write(home / ".config" / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
        "XDG_DESKTOP_DIR=\"/srv/desk\"\n"
        "XDG_DOCUMENTS_DIR=relative\n");
  EXPECT_EQ(files->standardFolderPath(StandardFolder::downloads), path("Téléchargements"));
  // An absolute value is returned as it stands, even outside home. This call gives a name and no
  // access; the other calls do the confining.
  EXPECT_EQ(files->standardFolderPath(StandardFolder::desktop), "/srv/desk");
  // A value that is neither absolute nor under $HOME is ignored, and the usual name applies.
  EXPECT_EQ(files->standardFolderPath(StandardFolder::documents), path("Documents"));
}

// --- The service on a full disk -------------------------------------------------------

class FullDiskTest : public ConfinedHomeTest {
 protected:
  void SetUp() override {
    ConfinedHomeTest::SetUp();
    fs::create_directories(home / "Downloads");
    // A one-megabyte tmpfs over Downloads gives a disk that fills up quickly. The skip leaves
    // mounted false, so TearDown does not try to unmount.
    if (::mount("tmpfs", (home / "Downloads").c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    mounted = true;
    write(home / "Downloads" / "keep.txt", "keep me");
  }
  void TearDown() override {
    // Unmounted before the base class deletes the tree, since a mount point cannot be removed. A
    // detached unmount works even while a file there is still open.
    if (mounted) ::umount2((home / "Downloads").c_str(), MNT_DETACH);
    ConfinedHomeTest::TearDown();
  }
  bool mounted = false;
};

TEST_F(FullDiskTest, AnUploadThatFillsTheDiskFailsAndLeavesNothingBehind) {
  // Work posted to this runtime runs when the test drives it, so no timing is involved.
  base::ManualRuntime runtime;
  std::vector<protocol::ServerMessage> messages;
  auto service = files::FileTransferService::create(
      runtime, files, nullptr, [&](protocol::ServerMessage m) { messages.push_back(std::move(m)); },
      [](std::uint8_t, base::SharedBuffer, files::FileTransferService::PacketCompletion) {});
  const base::Uuid id = base::Uuid::random();
  // Three megabytes in pieces of 65,536 bytes make 48 packets, three times what the disk holds.
  constexpr std::int64_t kTotal = 3 * 1024 * 1024;
  service->startUpload(id, "big.bin", kTotal, false);
  for (std::int64_t offset = 0; offset < kTotal; offset += 65'536) {
    // A packet starts with the transfer's 16-byte id, followed by the offset at byte 16 and, after
    // the header, the data.
    base::Bytes payload(files::kChunkHeaderSize + 65'536, 0x5A);
    std::copy(id.bytes().begin(), id.bytes().end(), payload.begin());
    base::putU64(payload.data() + 16, static_cast<std::uint64_t>(offset));
    // Sending goes on without looking at the outcome, so packets also arrive after the write has
    // failed.
    service->handlePacket(8, base::SharedBuffer(std::move(payload)));
  }
  runtime.runUntilIdle();
  // The error must be the last message; the packets behind the failure may not add another.
  const auto* error = std::get_if<protocol::server::FileTransferError>(&messages.back());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->transferID, id);
  EXPECT_EQ(error->message, "Couldn't write file: No space left on device");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home / "Downloads")) left.push_back(entry.path().filename());
  // The partial file is gone, and the file that was there before is kept.
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read(home / "Downloads" / "keep.txt"), "keep me");
}

TEST_F(ConfinedHomeTest, AnUploadWhoseSessionClosesMidwayLeavesNoTemporaryFile) {
  base::ManualRuntime runtime;
  auto service = files::FileTransferService::create(
      runtime, files, nullptr, [](protocol::ServerMessage) {},
      [](std::uint8_t, base::SharedBuffer, files::FileTransferService::PacketCompletion) {});
  const base::Uuid id = base::Uuid::random();
  service->startUpload(id, "half.bin", 1000, false);
  // Half of the announced 1000 bytes, so the upload cannot complete by itself.
  base::Bytes payload(files::kChunkHeaderSize + 500, 1);
  std::copy(id.bytes().begin(), id.bytes().end(), payload.begin());
  base::putU64(payload.data() + 16, 0);
  service->handlePacket(8, base::SharedBuffer(std::move(payload)));
  runtime.runUntilIdle();
  // The temporary name is a dot, the file name, the transfer's id and a suffix; the id keeps two
  // uploads of the same name apart.
  EXPECT_TRUE(fs::exists(home / "Downloads" / (".half.bin." + id.toString() + ".pallimo-part")));
  service->cancelAll();
  service.reset();
  // Runs whatever the cancellation posted before the folder is checked.
  runtime.runUntilIdle();
  EXPECT_TRUE(fs::is_empty(home / "Downloads"));
}

}  // namespace
}  // namespace corvane::platform::storage
