// The desktop entries of private application folders: what counts as an
// installed application, matching windows to entries, icons, and which paths
// launchApp may start (only entries inside the application folders, links
// resolved, exactly ".desktop", never through a shell).

#include "platform/linux/desktop/desktop_entry_catalog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/desktop/gtk_icon_renderer.hpp"
#include "private_application_folders.hpp"

namespace corvane::platform::desktop {
namespace {

using testing::PrivateApplicationFolders;
namespace fs = std::filesystem;

// Checks the desktop entry catalogue, the icon renderer and the launcher against real files,
// written for each test into its own PrivateApplicationFolders and found again by the objects
// under test. A test writes its entries first and only then scans, matches, renders or launches,
// so the results depend on those files and not on what the machine has installed. Scan results are
// reduced to an ID and the folder kind, so that two entries with the same ID stay distinguishable.
// The launch cases go further and let the entry's program run, then judge from the files it leaves
// behind how its arguments were split.
std::vector<std::string> idsAndFolders(const std::vector<DesktopEntry>& entries, const PrivateApplicationFolders& f) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id + (e.path.starts_with(f.user()) ? " user" : " system"));
  return out;
}

// Expects the user's folder before the system one, and the IDs sorted within each. The ID is the
// path below the folder without its extension, with a dash for each slash: "vendor/tool.desktop"
// becomes "vendor-tool".
TEST(DesktopEntryCatalogTest, ScansEveryFolderKeepingDuplicatesAndLeavingOutWhatIsNoApplication) {
  PrivateApplicationFolders folders;
  folders.writeEntry(folders.systemApplications(), "org.example.Editor.desktop", "Editor", "/bin/true");
  folders.writeEntry(folders.userApplications(), "org.example.Editor.desktop", "My Editor", "/bin/true");
  folders.writeEntry(folders.userApplications(), "vendor/tool.desktop", "Tool", "/bin/true");
  folders.writeEntry(folders.userApplications(), "gone.desktop", "Gone", "/bin/true", "Hidden=true\n");
  folders.writeEntry(folders.userApplications(), "handler.desktop", "Handler", "/bin/true", "NoDisplay=true\n");
  // The Exec program does exist, so it is TryExec alone that keeps this entry out.
  folders.writeEntry(folders.userApplications(), "missing.desktop", "Missing", "/bin/true",
                     "TryExec=/nonexistent/program\n");
  std::ofstream(folders.userApplications() + "/link.desktop") << "[Desktop Entry]\nType=Link\nName=L\nURL=http://x\n";
  std::ofstream(folders.userApplications() + "/notes.txt") << "not an entry";

  DesktopEntryCatalog catalog;
  const auto entries = catalog.scan();
  EXPECT_EQ(idsAndFolders(entries, folders),
            (std::vector<std::string>{"handler user", "org.example.Editor user", "vendor-tool user",
                                      "org.example.Editor system"}));
  // NoDisplay only marks an entry, which stays in the scan, whereas Hidden=true removes it. Index
  // 0 is "handler", the first in the order expected above.
  EXPECT_TRUE(entries[0].noDisplay);
  // The user's entry hides the system one.
  EXPECT_EQ(catalog.entryWithID("org.example.Editor")->name, "My Editor");
  // A Hidden entry must be absent from the lookup by ID as well as from the scan.
  EXPECT_FALSE(catalog.entryWithID("gone"));
}

// Each entry can be reached by one kind of evidence, so a wrong result shows which rule broke. The
// first case also sets two rules against each other: its facts name both org.example.Gtk and
// xterm, and the first field must win.
TEST(DesktopEntryCatalogTest, MatchesWindowsInTheOrderOfTrust) {
  PrivateApplicationFolders folders;
  // GIO drops entries whose program is missing: they all run programs every
  // system has.
  folders.writeEntry(folders.userApplications(), "org.example.Gtk.desktop", "Gtk App", "/bin/true");
  // Neither the ID nor the name resembles "Shared", so only StartupWMClass can lead a window to
  // this entry.
  folders.writeEntry(folders.userApplications(), "claimer.desktop", "Claimer", "/bin/true", "StartupWMClass=Shared\n");
  folders.writeEntry(folders.userApplications(), "xterm.desktop", "XTerm", "/bin/true");
  folders.writeEntry(folders.userApplications(), "viewer.desktop", "Image Viewer", "/bin/true");
  folders.writeEntry(folders.userApplications(), "runner.desktop", "Runner", "/usr/bin/env --fast %U");
  DesktopEntryCatalog catalog;
  // Turns "no match" into the word "none", so that hits and misses are compared alike and a
  // failure prints the ID that was chosen.
  const auto id = [&](WindowFacts facts) {
    auto entry = catalog.match(facts);
    return entry ? entry->id : std::string("none");
  };
  EXPECT_EQ(id({"org.example.Gtk", "xterm", "XTerm", ""}), "org.example.Gtk");
  EXPECT_EQ(id({"", "shared", "Shared", ""}), "claimer");
  EXPECT_EQ(id({"", "xterm", "XTerm", ""}), "xterm");
  // The ID "viewer" does not equal the window's "image viewer"; the match comes from the entry's
  // name, with case ignored.
  EXPECT_EQ(id({"", "image viewer", "Whatever", ""}), "viewer");
  // Only the program's file name counts here: "/usr/bin/env --fast %U" has to be cut down to
  // "env", without folder, option or field code.
  EXPECT_EQ(id({"", "x", "y", "env"}), "runner");
  EXPECT_EQ(id({"", "stranger", "Stranger", "stranger"}), "none");
}

// Reads width, height and colour type from a PNG's IHDR.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int colourType = -1;
};
// Gives nothing for data that is too short or does not start with the signature. The 33 bytes are
// the 8 of the signature plus a whole IHDR chunk: 4 for the length, 4 for the type, 13 of data and
// 4 for the checksum. The size is tested first, so the comparison and the fixed offsets below stay
// inside the buffer.
std::optional<PngHeader> pngHeader(const base::Bytes& png) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 33 || !std::equal(kSignature, kSignature + 8, png.begin())) return std::nullopt;
  // PNG stores numbers with the high byte first: 00 00 00 80 reads as 128. The bytes are widened
  // before the shift because they would otherwise be promoted to a signed int, which a high byte
  // shifted by 24 can overflow.
  const auto word = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  // The chunk's data starts at 8 + 4 + 4 = 16: width at 16, height at 20, bit depth at 24 and
  // colour type at 25.
  return PngHeader{word(16), word(20), png[25]};
}

TEST(GtkIconRendererTest, DrawsThemedAndFileIconsAs128PixelRgbaPng) {
  PrivateApplicationFolders folders;
  folders.writeThemeIcon("corvane-test-icon");
  // The picture is 10 by 30 on purpose: a renderer that kept the source's shape in the output size
  // would fail the 128 by 128 check.
  const std::string svgFile = folders.root() + "/plain.svg";
  std::ofstream(svgFile) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="30">)"
                         << R"(<rect width="10" height="30" fill="red"/></svg>)";
  const auto themed = folders.writeEntry(folders.userApplications(), "themed.desktop", "Themed", "/bin/true",
                                         "Icon=corvane-test-icon\n");
  const auto file = folders.writeEntry(folders.userApplications(), "file.desktop", "File", "/bin/true",
                                       "Icon=" + svgFile + "\n");
  const auto missing = folders.writeEntry(folders.userApplications(), "missing.desktop", "Missing", "/bin/true",
                                          "Icon=no-such-icon-anywhere\n");
  GtkIconRenderer renderer;
  for (const auto& path : {file, themed}) {
    const auto png = renderer.render(path, 128);
    ASSERT_TRUE(png) << path;
    const auto header = pngHeader(*png);
    ASSERT_TRUE(header) << path;
    EXPECT_EQ(header->width, 128u);
    EXPECT_EQ(header->height, 128u);
    EXPECT_EQ(header->colourType, 6) << "RGB with alpha";
  }
  // Neither its icon nor a generic one exists in these folders.
  EXPECT_FALSE(renderer.render(missing, 128));
  EXPECT_FALSE(renderer.render(folders.root() + "/nothing.desktop", 128));
}

// --- Launching -----------------------------------------------------------------

struct LaunchCase {
  const char* name;
  bool accepted;
};

// The parameter's name does two jobs: it selects the path built in pathFor() and becomes the name
// of the test. A new case therefore needs a branch there as well as a line in the list at the end.
class LaunchConfinementTest : public ::testing::TestWithParam<LaunchCase> {
 protected:
  // The path the case hands to launch().
  std::string pathFor(const std::string& name) {
    // The program leaves files behind when it runs. Through a shell this
    // line would make "a" and "b"; as the entry's own arguments it makes
    // "a;touch" and "b".
    const std::string exec = "/usr/bin/touch " + folders.root() + "/a;touch " + folders.root() + "/b";
    // Lies under the same root but in neither application folder, so the entries written here are
    // valid in everything except their place.
    const std::string outside = folders.root() + "/elsewhere";
    fs::create_directories(outside);
    if (name == "InsideTheUserFolder") return folders.writeEntry(folders.userApplications(), "a.desktop", "A", exec);
    if (name == "InsideASystemFolderBelowASubfolder")
      return folders.writeEntry(folders.systemApplications(), "vendor/b.desktop", "B", exec);
    // The link itself is outside and its target inside. It is accepted, which shows that the
    // resolved path is what counts.
    if (name == "LinkFromElsewhereIntoTheFolder") {
      const auto target = folders.writeEntry(folders.userApplications(), "c.desktop", "C", exec);
      fs::create_symlink(target, outside + "/c-link.desktop");
      return outside + "/c-link.desktop";
    }
    if (name == "OutsideTheFolders") return folders.writeEntry(outside, "d.desktop", "D", exec);
    // The reverse of the case above: the name is inside the folder, but the file it leads to is
    // not.
    if (name == "LinkOutOfTheFolder") {
      const auto target = folders.writeEntry(outside, "e.desktop", "E", exec);
      fs::create_symlink(target, folders.userApplications() + "/e.desktop");
      return folders.userApplications() + "/e.desktop";
    }
    if (name == "CapitalisedExtension") return folders.writeEntry(folders.userApplications(), "f.DESKTOP", "F", exec);
    if (name == "NotADesktopEntry") {
      std::ofstream(folders.userApplications() + "/g.desktop") << "#!/bin/sh\ntouch " << folders.root() << "/b\n";
      return folders.userApplications() + "/g.desktop";
    }
    if (name == "AFolderNamedLikeAnEntry") {
      fs::create_directories(folders.userApplications() + "/h.desktop");
      return folders.userApplications() + "/h.desktop";
    }
    // The text begins with the user folder, so a comparison of prefixes without resolving ".."
    // would let it through.
    if (name == "DotDotOutOfTheFolder") {
      folders.writeEntry(outside, "i.desktop", "I", exec);
      return folders.userApplications() + "/../../elsewhere/i.desktop";
    }
    if (name == "Empty") return "";
    // Also reached by a name that has no branch above. A case expected to be refused would then
    // pass merely because this path does not exist, so check the spelling when adding one.
    return "/nonexistent";
  }

  PrivateApplicationFolders folders;
};

TEST_P(LaunchConfinementTest, StartsOnlyEntriesInsideTheApplicationFolders) {
  DesktopEntryCatalog catalog;
  const auto pid = catalog.launch(pathFor(GetParam().name));
  EXPECT_EQ(pid.has_value(), GetParam().accepted);
  // A refused case started nothing, so there are no files to wait for.
  if (!pid) return;
  // The program ran with the entry's arguments, not through a shell. It is
  // waited for through its files (it is not this process's child).
  const fs::path last = folders.root() + "/b";
  while (::kill(*pid, 0) == 0 && !fs::exists(last)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(folders.root() + "/a;touch"));
  EXPECT_TRUE(fs::exists(last));
  // This file would appear only if something had cut the line at the semicolon, as a shell does.
  EXPECT_FALSE(fs::exists(folders.root() + "/a"));
}

INSTANTIATE_TEST_SUITE_P(Paths, LaunchConfinementTest,
                         ::testing::Values(LaunchCase{"InsideTheUserFolder", true},
                                           LaunchCase{"InsideASystemFolderBelowASubfolder", true},
                                           LaunchCase{"LinkFromElsewhereIntoTheFolder", true},
                                           LaunchCase{"OutsideTheFolders", false},
                                           LaunchCase{"LinkOutOfTheFolder", false},
                                           LaunchCase{"CapitalisedExtension", false},
                                           LaunchCase{"NotADesktopEntry", false},
                                           LaunchCase{"AFolderNamedLikeAnEntry", false},
                                           LaunchCase{"DotDotOutOfTheFolder", false}, LaunchCase{"Empty", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace corvane::platform::desktop
