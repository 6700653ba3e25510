// How the Impress automation reads its script's ending: output, refusal
// (no office on the pipe, no UNO bridge), failure, a hang. A stand-in for
// python3 plays each ending; the real office run is
// tests/manual/impress_presenter.sh.

#include "platform/linux/desktop/impress_automation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace corvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

struct EndingCase {
  std::string name;
  std::string body;  // shell commands standing in for the script
  PresentationScriptResult expected;
};

class ImpressAutomationTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ImpressAutomationTest, ReadsTheScriptsEnding) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-impress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fakePython = dir / "python3";
  std::ofstream(fakePython) << "#!/bin/sh\n" << GetParam().body << "\n";
  ::chmod(fakePython.c_str(), 0700);

  ImpressAutomation automation({fakePython.string(), "corvane-impress", 500ms});
  EXPECT_EQ(automation.run(PresentationScript::queryState), GetParam().expected);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ImpressAutomationTest,
    ::testing::Values(
        EndingCase{"StateLine", "printf '  true§§3§§12§§Talk.odp§§Notes\\n'", {"true§§3§§12§§Talk.odp§§Notes", false}},
        EndingCase{"NoOfficeOnThePipe", "echo 'no office' >&2; exit 3", {std::nullopt, true}},
        EndingCase{"NoUnoBridge", "exit 4", {std::nullopt, true}},
        EndingCase{"OtherFailure", "echo boom >&2; exit 1", {std::nullopt, false}},
        EndingCase{"NotUtf8", "printf 'true\\377\\376'", {std::nullopt, false}},
        EndingCase{"Hangs", "exec sleep 30", {std::nullopt, false}},
        // The command word and the pipe name arrive as arguments after the
        // script, never through a shell.
        EndingCase{"ArgumentsAsGiven", "printf '%s|%s|%s' \"$1\" \"$4\" \"$5\"", {"-I|state|corvane-impress", false}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(ImpressAutomationRecognitionTest, DrivesImpressByItsDesktopEntry) {
  ImpressAutomation automation;
  EXPECT_TRUE(automation.drives("libreoffice-impress"));
  EXPECT_TRUE(automation.drives("org.libreoffice.LibreOffice.impress"));
  EXPECT_FALSE(automation.drives("libreoffice-writer"));
  EXPECT_FALSE(automation.drives("org.gnome.Evince"));
}

}  // namespace
}  // namespace corvane::platform::desktop
