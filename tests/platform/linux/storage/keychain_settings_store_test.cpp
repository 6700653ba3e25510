// The Linux keychain (private file store, Secret Service selection and the
// move into a Secret Service that appears later) and the settings file, on a
// temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/manual_runtime.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/linux/storage/keychain_file_store.hpp"
#include "platform/linux/storage/keychain_linux.hpp"
#include "platform/linux/storage/private_file.hpp"
#include "platform/linux/storage/settings_json_store.hpp"

namespace corvane::platform::storage {
namespace {

namespace fs = std::filesystem;
using Status = Keychain::ReadResult::Status;

// Gives each test an empty directory of its own. The suites below are aliases of this one class.
class TemporaryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // Looks at the entry itself and does not follow a link, then keeps only the permission bits.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
  static std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path root;
};

using FileKeychainTest = TemporaryHome;

TEST_F(FileKeychainTest, StoresItemsPrivatelyAndReplacesThem) {
  const fs::path directory = root / "share" / "corvane-helper";
  // Neither the directory nor its parent exists yet; the first write has to create both.
  FileKeychain keychain(directory.string());
  // A missing file means notFound, not failed. Callers may treat notFound as leave to create a new
  // item, so the two must stay apart.
  EXPECT_EQ(keychain.read("mac-pairing-code").status, Status::notFound);

  // The value comes first and the account second.
  keychain.write("ABCD2345", "mac-pairing-code");
  keychain.write("KEY", "mac-relay-key");
  // The same account again: the later value replaces the first, and the other item stays.
  keychain.write("EFGH6789", "mac-pairing-code");
  auto code = keychain.read("mac-pairing-code");
  EXPECT_EQ(code.status, Status::found);
  EXPECT_EQ(code.value, "EFGH6789");
  EXPECT_EQ(keychain.read("mac-relay-key").value, "KEY");
  EXPECT_EQ(keychain.read("mac-relay-id").status, Status::notFound);

  EXPECT_EQ(modeOf(directory), 0700u);
  EXPECT_EQ(modeOf(directory / "keychain.json"), 0600u);
  // Only the file itself remains: every temporary file was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  // A fresh instance (a later run) reads the same items.
  FileKeychain again(directory.string());
  EXPECT_EQ(again.read("mac-pairing-code").value, "EFGH6789");
}

TEST_F(FileKeychainTest, TightensAnExistingDirectory) {
  const fs::path directory = root / "loose";
  fs::create_directories(directory);
  ::chmod(directory.c_str(), 0755);
  FileKeychain keychain(directory.string());
  // Writing an item also takes away the access that group and others had, here from 0755 to 0700.
  keychain.write("v", "a");
  EXPECT_EQ(modeOf(directory), 0700u);
}

TEST_F(FileKeychainTest, UnreadableFilesFailAndAreNeverOverwritten) {
  // Each content breaks at a different level: the syntax, the shape of the items, the type of a
  // value, the encoding of the text. One bad value makes the whole file count as unreadable.
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"not JSON", "{ this is not json"},
      {"wrong shape", R"({"items":["a"]})"},
      {"value not text", R"({"items":{"mac-pairing-code":12}})"},
      {"invalid UTF-8", "{\"items\":{\"mac-pairing-code\":\"\xff\xfe\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = root / c.name;
    fs::create_directories(directory);
    writeFile(directory / "keychain.json", c.contents);
    FileKeychain keychain(directory.string());
    // failed, not notFound, so that a caller does not replace a pairing that may still be
    // recoverable.
    EXPECT_EQ(keychain.read("mac-pairing-code").status, Status::failed);
    keychain.write("NEWCODE1", "mac-pairing-code");
    // The write is dropped and the file stays as it was, byte for byte. Merging the new item would
    // need the old ones, which could not be read.
    EXPECT_EQ(contentsOf(directory / "keychain.json"), c.contents);
    // No value at all rather than an empty set, which would look like a store without items.
    EXPECT_FALSE(keychain.readAll().has_value());
  }
}

TEST_F(FileKeychainTest, RefusesSymbolicLinks) {
  // A link in place of the directory: nothing is read or written through it.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "keychain.json", R"({"items":{"mac-pairing-code":"PLANTED1"}})");
  fs::create_directory_symlink(elsewhere, root / "linked");
  FileKeychain throughLink((root / "linked").string());
  // The file behind the link is well formed, so the failure can come only from the link.
  EXPECT_EQ(throughLink.read("mac-pairing-code").status, Status::failed);
  throughLink.write("SECRET12", "mac-pairing-code");
  // The new secret did not go through the link either.
  EXPECT_EQ(contentsOf(elsewhere / "keychain.json"), R"({"items":{"mac-pairing-code":"PLANTED1"}})");

  // A link in place of the file: not followed for reading; a write replaces
  // the link itself and leaves its target untouched.
  const fs::path directory = root / "real";
  fs::create_directories(directory);
  const fs::path target = root / "target.json";
  writeFile(target, R"({"items":{"mac-pairing-code":"PLANTED1"}})");
  fs::create_symlink(target, directory / "keychain.json");
  FileKeychain keychain(directory.string());
  EXPECT_EQ(keychain.read("mac-pairing-code").status, Status::failed);
  // Goes to the directory class directly, because the keychain itself refuses to write over a file
  // it cannot read. The new content takes the name by a rename, which replaces the link and not
  // its target.
  PrivateDirectory(directory.string()).writeAtomically("keychain.json", R"({"items":{}})");
  EXPECT_FALSE(fs::is_symlink(directory / "keychain.json"));
  EXPECT_EQ(contentsOf(target), R"({"items":{"mac-pairing-code":"PLANTED1"}})");
  // The file is readable again and has no items, so the answer turns from failed to notFound.
  EXPECT_EQ(keychain.read("mac-pairing-code").status, Status::notFound);
}

TEST_F(FileKeychainTest, DirectoriesFollowXdgVariablesAndHome) {
  const char* savedHome = std::getenv("HOME");
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // Without XDG_DATA_HOME the folder under HOME is used, and a relative value, as set for the
  // configuration, counts as not set.
  EXPECT_EQ(helperDataDirectory(), "/home/someone/.local/share/corvane-helper");
  EXPECT_EQ(helperConfigDirectory(), "/home/someone/.config/corvane-helper");
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(helperDataDirectory(), "/xdg/data/corvane-helper");
  EXPECT_EQ(helperConfigDirectory(), "/xdg/config/corvane-helper");
  // A null value means the variable was not set before, so it is removed again instead of being
  // left empty.
  auto restore = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("HOME", savedHome);
  restore("XDG_DATA_HOME", savedData);
  restore("XDG_CONFIG_HOME", savedConfig);
}

// A Secret Service that can be switched on and off, and made to refuse writes.
struct FakeSecretService {
  // Both switches are read when the functions from handle() are called, so a test can change them
  // while a keychain is in use.
  bool reachable = false;
  bool refuseStores = false;
  // Shared with the keychain under test, so a test can look at what was stored in the service.
  std::shared_ptr<fake::FakeKeychain> keychain = std::make_shared<fake::FakeKeychain>();

  // Gives the three things the keychain needs: a check whether the service is there, a keychain to
  // read from, and a store that reports success. The functions refer to this object, which must
  // outlive the keychain.
  LinuxKeychain::SecretService handle() {
    return {[this] { return reachable; }, keychain,
            [this](const std::string& value, const std::string& account) {
              // A refused store says so and changes nothing.
              if (refuseStores) return false;
              keychain->items[account] = value;
              return true;
            }};
  }
};

using LinuxKeychainTest = TemporaryHome;

TEST_F(LinuxKeychainTest, UsesTheSecretServiceWhenReachableAtStart) {
  FakeSecretService service;
  service.reachable = true;
  auto file = std::make_shared<FileKeychain>((root / "data").string());
  // The backend is chosen in the constructor, so the service has to be made reachable before this
  // line.
  auto keychain = std::make_shared<LinuxKeychain>(service.handle(), file);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::secretService);
  EXPECT_EQ(keychain->description(), "Secret Service");
  keychain->write("ABCD2345", "mac-pairing-code");
  EXPECT_EQ(service.keychain->items["mac-pairing-code"], "ABCD2345");
  // With the service in use, no secret is also left in a file.
  EXPECT_FALSE(file->hasFile());
}

TEST_F(LinuxKeychainTest, FileStoreUntilAServiceAppearsThenItemsMove) {
  base::ManualRuntime runtime;
  FakeSecretService service;
  auto file = std::make_shared<FileKeychain>((root / "data").string());
  auto keychain = std::make_shared<LinuxKeychain>(service.handle(), file);
  ASSERT_EQ(keychain->backend(), LinuxKeychain::Backend::fileStore);
  // The description names the directory, so a user can see where the items are kept.
  EXPECT_NE(keychain->description().find((root / "data").string()), std::string::npos);
  keychain->write("ABCD2345", "mac-pairing-code");
  keychain->write("RELAYKEY", "mac-relay-key");
  // Looks for the service every 30 seconds, in step with the advances below.
  keychain->watchForSecretService(runtime.mainQueue(), 30.0);

  // The first look finds no service, so nothing changes and the watch goes on.
  runtime.advance(30.0);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::fileStore);

  // A service that refuses the items: the file stays the store.
  service.reachable = true;
  service.refuseStores = true;
  // The service is there but takes nothing. The file must not be given up until the items are
  // stored elsewhere, and the watch must try again.
  runtime.advance(30.0);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::fileStore);
  EXPECT_TRUE(file->hasFile());

  // The next look moves both items and then removes the file.
  service.refuseStores = false;
  runtime.advance(30.0);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::secretService);
  EXPECT_EQ(service.keychain->items,
            (std::map<std::string, std::string>{{"mac-pairing-code", "ABCD2345"}, {"mac-relay-key", "RELAYKEY"}}));
  EXPECT_FALSE(file->hasFile());
  // The same object now answers from the service, so callers notice no change.
  EXPECT_EQ(keychain->read("mac-relay-key").value, "RELAYKEY");
  EXPECT_EQ(runtime.nextPendingDelay(), std::nullopt) << "the watch stops once moved";
}

TEST_F(LinuxKeychainTest, ItemsLeftByAHeadlessRunMoveAtStart) {
  {
    // An earlier run without a service leaves its item in the file.
    FileKeychain file((root / "data").string());
    file.write("ABCD2345", "mac-pairing-code");
  }
  FakeSecretService service;
  service.reachable = true;
  auto file = std::make_shared<FileKeychain>((root / "data").string());
  // The move happens during construction, without a watch or a timer.
  auto keychain = std::make_shared<LinuxKeychain>(service.handle(), file);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::secretService);
  EXPECT_EQ(keychain->read("mac-pairing-code").value, "ABCD2345");
  EXPECT_FALSE(file->hasFile());
}

// The pairing a phone holds must survive whatever order the keyring and the
// helper start in: the first run stores into a Secret Service; a later run
// starts while that service is out of reach; the service appears afterwards.
TEST_F(LinuxKeychainTest, AKeyringThatIsLateNeverCostsThePairing) {
  base::ManualRuntime runtime;
  FakeSecretService service;
  service.reachable = true;
  {
    auto file = std::make_shared<FileKeychain>((root / "data").string());
    LinuxKeychain first(service.handle(), file);
    // Goes to the service, so the file holds no item for the next run to find.
    first.write("OLDCODE2", "mac-pairing-code");
  }

  service.reachable = false;
  // New objects on the same directory stand for the later run. With the service out of reach, that
  // directory is all that can tell it that a service was used before.
  auto file = std::make_shared<FileKeychain>((root / "data").string());
  auto keychain = std::make_shared<LinuxKeychain>(service.handle(), file);
  ASSERT_EQ(keychain->backend(), LinuxKeychain::Backend::fileStore);
  // Not "not found": the caller must not generate and store a new pairing.
  EXPECT_EQ(keychain->read("mac-pairing-code").status, Keychain::ReadResult::Status::failed);

  // Should something be written all the same (a rotation while the keyring is
  // locked), the service's item is not overwritten when the file moves.
  keychain->write("NEWCODE3", "mac-relay-id");
  // The service already holds an item for this account but none for mac-relay-id, so the move
  // meets both cases.
  keychain->write("FILECODE", "mac-pairing-code");
  int adopted = 0;
  // Set before the watch starts, so the move cannot be missed; it must be reported once.
  keychain->onSecretServiceAdopted = [&] { ++adopted; };
  keychain->watchForSecretService(runtime.mainQueue(), 30.0);
  service.reachable = true;
  runtime.advance(30.0);
  EXPECT_EQ(keychain->backend(), LinuxKeychain::Backend::secretService);
  EXPECT_EQ(adopted, 1);
  // On a conflict the service's item wins: the phone knows OLDCODE2, and FILECODE goes away with
  // the file.
  EXPECT_EQ(keychain->read("mac-pairing-code").value, "OLDCODE2");
  EXPECT_EQ(keychain->read("mac-relay-id").value, "NEWCODE3") << "items the service lacks still move";
  EXPECT_FALSE(file->hasFile());
}

TEST_F(LinuxKeychainTest, AMachineWithoutASecretServiceWorksFromItsFile) {
  FakeSecretService service;
  // Two runs on one directory without any service. Unlike in the test above, a missing item here
  // is plainly notFound, also in the second run, so new items can be created.
  for (int run = 0; run < 2; ++run) {
    auto file = std::make_shared<FileKeychain>((root / "data").string());
    LinuxKeychain keychain(service.handle(), file);
    if (run == 0) {
      EXPECT_EQ(keychain.read("mac-pairing-code").status, Keychain::ReadResult::Status::notFound);
      keychain.write("ABCD2345", "mac-pairing-code");
    } else {
      EXPECT_EQ(keychain.read("mac-pairing-code").value, "ABCD2345");
      EXPECT_EQ(keychain.read("mac-relay-key").status, Keychain::ReadResult::Status::notFound);
    }
  }
}

TEST_F(LinuxKeychainTest, AServiceThatCannotBeReadKeepsTheFile) {
  base::ManualRuntime runtime;
  FakeSecretService service;
  auto file = std::make_shared<FileKeychain>((root / "data").string());
  auto keychain = std::make_shared<LinuxKeychain>(service.handle(), file);
  keychain->write("ABCD2345", "mac-pairing-code");
  // Makes the service's read of this account fail. Without knowing whether it holds an item, a
  // move could overwrite one.
  service.keychain->scriptReads("mac-pairing-code", {{Keychain::ReadResult::Status::failed, {}}});
  service.reachable = true;
  // The watch makes the same attempt on its timer; here it is called directly. It reports false
  // and the file stays in use.
  EXPECT_FALSE(keychain->adoptSecretServiceIfReachable());
  EXPECT_TRUE(file->hasFile());
  EXPECT_EQ(keychain->read("mac-pairing-code").value, "ABCD2345");
}

using JsonSettingsStoreTest = TemporaryHome;

TEST_F(JsonSettingsStoreTest, ReadsWritesAndFallsBackToDefaults) {
  const fs::path directory = root / "config" / "corvane-helper";
  JsonSettingsStore settings(directory.string());
  // No file yet: absent values are empty, and the caller supplies the default.
  EXPECT_EQ(settings.boolValue("pallimo.remoteAccessEnabled"), std::nullopt);
  settings.setBool("pallimo.remoteAccessEnabled", true);
  settings.setString("pallimo.relayBaseURL", "https://relay.test");
  EXPECT_EQ(settings.boolValue("pallimo.remoteAccessEnabled"), true);
  EXPECT_EQ(settings.stringValue("pallimo.relayBaseURL"), "https://relay.test");
  // A value of another type reads as absent.
  EXPECT_EQ(settings.stringValue("pallimo.remoteAccessEnabled"), std::nullopt);
  EXPECT_EQ(settings.boolValue("pallimo.relayBaseURL"), std::nullopt);
  // A second store on the same directory sees the value, so it reached the disk.
  EXPECT_EQ(JsonSettingsStore(directory.string()).boolValue("pallimo.remoteAccessEnabled"), true);

  // Corrupt: defaults, and the next change writes a fresh file.
  writeFile(directory / "settings.json", "{\"pallimo.remoteAccessEnabled\": tru");
  // The same object notices the damage, so it reads the file again instead of answering from
  // memory.
  EXPECT_EQ(settings.boolValue("pallimo.remoteAccessEnabled"), std::nullopt);
  // Unlike the keychain, settings may overwrite a file they cannot read; what is lost is replaced
  // by defaults.
  settings.setBool("pallimo.remoteAccessEnabled", false);
  EXPECT_EQ(settings.boolValue("pallimo.remoteAccessEnabled"), false);
  EXPECT_EQ(modeOf(directory / "settings.json"), 0600u);

  // A directory in place of the file: unreadable, defaults.
  fs::remove(directory / "settings.json");
  fs::create_directory(directory / "settings.json");
  // A path that cannot be read as a file gives the same answer as a missing one.
  EXPECT_EQ(settings.boolValue("pallimo.remoteAccessEnabled"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform::storage
