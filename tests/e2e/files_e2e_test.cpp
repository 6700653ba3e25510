// Files as a user moves them: the helper serves its (temporary) home, and
// corvane-phone lists a folder, downloads a file and uploads one, and the
// bytes arrive unchanged (SHA-256 of both ends).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "helper_process.hpp"
#include "protocol/json_codec.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::startPhone;
namespace fs = std::filesystem;
namespace server = protocol::server;

// Hashes in blocks of 64 KiB and returns 64 lower-case hex digits. A file that cannot be opened
// gives the digest of empty input.
std::string sha256Of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  // The last read comes up short and ends the loop, but its bytes still count through gcount:
  // 1,234,567 bytes make 18 full blocks and one of 54,919.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    // Two digits and the terminator fill the three characters; the zero padding keeps a byte such
    // as 10 as "0a".
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The same seed gives the same bytes on every run, and different seeds keep the test's files
// distinguishable. The temporary stream closes at the end of its statement, so the file is
// complete on return.
void writeRandom(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Holds only the phone's side, a temporary folder; the helper and its home belong to the test
// body.
class FilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    }
    std::string pattern = (fs::temp_directory_path() / "corvane-files-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    local = pattern;
  }
  void TearDown() override {
    if (!local.empty()) fs::remove_all(local);
  }

  // Runs corvane-phone files ...; its one output line decoded, and its exit
  // code.
  std::pair<std::optional<protocol::ServerMessage>, int> files(const std::string& url,
                                                                std::vector<std::string> arguments) {
    // The subcommand goes in front of the caller's arguments. The line is read before the exit is
    // awaited, and either one missing fails the test without stopping it.
    arguments.insert(arguments.begin(), "files");
    auto phone = startPhone(url, std::move(arguments));
    const auto line = phone->readLine(60s);
    const auto code = phone->wait(30s);
    EXPECT_TRUE(code) << "corvane-phone did not exit";
    std::optional<protocol::ServerMessage> message;
    if (line) message = protocol::decodeServerMessage(*line).message;
    EXPECT_TRUE(message) << line.value_or("<no output>") << "\n" << phone->drainStderr();
    // -1 stands for a phone that did not exit in time, which keeps it apart from the codes 0 and 4
    // that the test expects.
    return {message, code.value_or(-1)};
  }

  fs::path local;
};

TEST_F(FilesE2ETest, ListsDownloadsAndUploadsWithTheBytesUnchanged) {
  HelperProcess helper;
  const auto url = helper.waitForPairingURL();
  ASSERT_TRUE(url) << "helper printed no pairing URL";
  // Resolves symbolic links in the path, because the paths the helper reports are compared with
  // this one as plain text.
  const fs::path home = fs::canonical(helper.home());
  fs::create_directories(home / "Documents" / "Trips");
  writeRandom(home / "Documents" / "report.bin", 1'234'567, 1);
  // Of the three entries now in Documents, this one leads out of home, so the listing must hold
  // exactly two.
  fs::create_directory_symlink("/etc", home / "Documents" / "etc-link");

  // List: the folder first, the file with its size; the link out of home is
  // not shown.
  auto [listed, listCode] = files(*url, {"list", (home / "Documents").string()});
  EXPECT_EQ(listCode, 0);
  // The optional is tested before it is dereferenced; an ASSERT stops the test here, so the
  // std::get below cannot throw.
  ASSERT_TRUE(listed && std::holds_alternative<server::FileList>(*listed));
  const auto& list = std::get<server::FileList>(*listed);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].name, "Trips");
  EXPECT_TRUE(list.items[0].isDirectory);
  EXPECT_EQ(list.items[1].name, "report.bin");
  EXPECT_EQ(list.items[1].size, 1'234'567);
  EXPECT_EQ(list.parentPath, home.string());

  // Download.
  auto [got, getCode] =
      files(*url, {"get", (home / "Documents" / "report.bin").string(), "--out", (local / "report.bin").string()});
  EXPECT_EQ(getCode, 0);
  ASSERT_TRUE(got && std::holds_alternative<server::FileDownloadFinish>(*got));
  EXPECT_EQ(sha256Of(local / "report.bin"), sha256Of(home / "Documents" / "report.bin"));

  // Upload, twice under the same name: the first file stays.
  writeRandom(local / "photo.jpg", 777'777, 2);
  // No name is given, so the file keeps its own and lands in Downloads, a folder the test does not
  // create itself.
  auto [put, putCode] = files(*url, {"put", (local / "photo.jpg").string()});
  EXPECT_EQ(putCode, 0);
  ASSERT_TRUE(put && std::holds_alternative<server::FileUploadComplete>(*put));
  const auto& saved = std::get<server::FileUploadComplete>(*put);
  EXPECT_EQ(saved.savedPath, (home / "Downloads" / "photo.jpg").string());
  EXPECT_EQ(sha256Of(saved.savedPath), sha256Of(local / "photo.jpg"));

  // Other content and another size than the first upload, so the digests below would reveal an
  // overwritten photo.jpg.
  writeRandom(local / "other.jpg", 1000, 3);
  // The name carries a leading space and a trailing newline. Saving it as "photo (2).jpg" shows
  // that both are removed before the name is checked against existing files.
  auto [again, againCode] = files(*url, {"put", (local / "other.jpg").string(), "--name", " photo.jpg\n"});
  EXPECT_EQ(againCode, 0);
  ASSERT_TRUE(again && std::holds_alternative<server::FileUploadComplete>(*again));
  EXPECT_EQ(std::get<server::FileUploadComplete>(*again).fileName, "photo (2).jpg");
  EXPECT_EQ(sha256Of(home / "Downloads" / "photo (2).jpg"), sha256Of(local / "other.jpg"));
  EXPECT_EQ(sha256Of(home / "Downloads" / "photo.jpg"), sha256Of(local / "photo.jpg"));

  // Nothing outside home, and the temporary files are gone.
  auto [refused, refusedCode] = files(*url, {"get", "/etc/hostname", "--out", (local / "hostname").string()});
  // A refusal arrives as a decoded error message together with exit code 4, so files() itself
  // reports no failure.
  EXPECT_EQ(refusedCode, 4);
  ASSERT_TRUE(refused && std::holds_alternative<server::FileTransferError>(*refused));
  EXPECT_EQ(std::get<server::FileTransferError>(*refused).message, "That file isn't accessible.");
  // Runs after both uploads have completed, when only finished files should remain in the folder.
  for (const auto& entry : fs::directory_iterator(home / "Downloads")) {
    EXPECT_EQ(entry.path().string().find(".pallimo-part"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(helper.stop(), 0);
}

}  // namespace
}  // namespace corvane
