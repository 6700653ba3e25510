// Launch at login through an XDG autostart entry in a temporary folder: the
// entry is written and read back, a desktop's own "off" is honoured, and the
// executable's path is quoted so that no character of it changes the command.

#include "platform/linux/desktop/xdg_autostart_login_item.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::platform::desktop {
namespace {

namespace fs = std::filesystem;

class XdgAutostartLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-autostart-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string entry() const { return (dir_ / "autostart" / "corvane-helper.desktop").string(); }
  std::string contents() const {
    std::ifstream in(entry());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(XdgAutostartLoginItemTest, WritesReadsAndRemovesTheEntry) {
  XdgAutostartLoginItem item(entry(), "/opt/corvane/bin/corvane-helper");
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_TRUE(item.isEnabled());
  const std::string text = contents();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/corvane/bin/corvane-helper\"\n"), std::string::npos) << text;

  // The desktop's settings can switch an entry off without removing it.
  std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_TRUE(item.isEnabled()) << "turning it on again writes a fresh entry";

  ASSERT_TRUE(item.setEnabled(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(item.isEnabled());
}

TEST(DesktopEntryExecTest, QuotesEveryCharacterTheLauncherWouldInterpret) {
  EXPECT_EQ(desktopEntryExec("/usr/bin/corvane-helper"), "\"/usr/bin/corvane-helper\"");
  EXPECT_EQ(desktopEntryExec("/home/a b/helper"), "\"/home/a b/helper\"");
  EXPECT_EQ(desktopEntryExec("/x/$HOME`id`\"q\""), R"("/x/\\$HOME\\`id\\`\\"q\\"")");
  EXPECT_EQ(desktopEntryExec("/x/100%"), "\"/x/100%%\"");
  EXPECT_EQ(desktopEntryExec("/x/a\\b"), R"("/x/a\\\\b")");
  EXPECT_EQ(desktopEntryExec("/x/line\nExec=evil"), "") << "a newline would start a key of its own";
}

}  // namespace
}  // namespace corvane::platform::desktop
