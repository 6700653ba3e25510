// The presenter remote: reading the presentation application's state line,
// and which application decides what a command does.

#include "context/presenter_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_environment.hpp"

namespace corvane::context {
namespace {

using platform::PresentationScript;
using protocol::PresenterCommand;
using protocol::PresenterState;

// Two halves are tested here. parsePresenterState turns one line, split at §§, into a state built
// on a given base, and the parameterized cases feed it lines directly. PresenterController then
// picks a path by the application in front: the presentation application gets a script followed by
// a state query whose output goes through that parser, while another application gets at most a
// key press and an answer holding just its name. The fixture records keys, scripts and replies so
// that both paths can be told apart.
struct ParseCase {
  std::string name;
  std::string output;
  PresenterState expected;
};

// The base state handed to the parser, and also the whole expected answer when the line holds
// nothing usable.
PresenterState impress() {
  PresenterState s;
  s.appName = "Impress";
  s.isKeynote = true;
  return s;
}

// Slide, count, document and notes are optional because a piece that cannot be read is left absent
// while the others still count.
PresenterState impressWith(bool playing, std::optional<std::int64_t> slide, std::optional<std::int64_t> count,
                           std::optional<std::string> document, std::optional<std::string> notes) {
  PresenterState s = impress();
  s.isPlaying = playing;
  s.slide = slide;
  s.slideCount = count;
  s.documentName = std::move(document);
  s.notes = std::move(notes);
  return s;
}

class ParsePresenterStateTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePresenterStateTest, ReadsTheStateLine) {
  EXPECT_EQ(parsePresenterState(impress(), GetParam().output), GetParam().expected);
}

// A line needs at least four pieces: three give back the base, four are enough without notes.
// Whatever follows the fourth separator is notes, so further separators stay in the text, and
// surrounding white space is trimmed. Empty notes become absent, but an empty document name stays
// an empty string. Numbers may carry a sign, yet 3a, a leading space or a value too large for 64
// bits makes that number absent. TRUE in capitals does not count as playing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParsePresenterStateTest,
    ::testing::Values(
        ParseCase{"NoDocument", "NODOC", impress()},
        ParseCase{"Empty", "", impress()},
        ParseCase{"TooFewPieces", "true§§3§§12", impress()},
        ParseCase{"PlayingWithNotes", "true§§3§§12§§Talk.odp§§  Say hello\n", impressWith(true, 3, 12, "Talk.odp", "Say hello")},
        ParseCase{"EmptyNotesAreAbsent", "false§§1§§2§§Talk.odp§§ \n ", impressWith(false, 1, 2, "Talk.odp", std::nullopt)},
        ParseCase{"NoNotesPiece", "false§§1§§2§§Talk.odp", impressWith(false, 1, 2, "Talk.odp", std::nullopt)},
        ParseCase{"NotesKeepTheSeparator", "true§§2§§5§§Deck§§a §§ b§§c", impressWith(true, 2, 5, "Deck", "a §§ b§§c")},
        ParseCase{"SignedNumbers", "false§§+4§§-1§§Deck§§", impressWith(false, 4, -1, "Deck", std::nullopt)},
        ParseCase{"NumbersWithJunkAreAbsent", "TRUE§§3a§§ 12§§§§n", impressWith(false, std::nullopt, std::nullopt, "", "n")},
        ParseCase{"OverflowIsAbsent", "true§§99999999999999999999§§1§§D§§",
                  impressWith(true, std::nullopt, 1, "D", std::nullopt)}),
    [](const auto& testInfo) { return testInfo.param.name; });

class PresenterControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = PresenterController::create(env.runtime, env.applications, env.presentation);
    controller->pressKey = [this](const PresenterController::KeyPress& key) { keys.push_back(key.keyCode); };
  }

  // Runs one command to its end and insists on exactly one answer. The expectation does not stop
  // the test, so an empty list is handled before front() is called on it.
  PresenterState run(PresenterCommand command) {
    std::vector<PresenterState> answers;
    controller->run(command, [&](const PresenterState& s) { answers.push_back(s); });
    env.runtime.runUntilIdle();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? PresenterState{} : answers.front();
  }

  void impressInFront() {
    env.applications->front = platform::RunningApplicationInfo{77, "Impress", "libreoffice-impress", {}, true};
  }

  platform::fake::FakeEnvironment env;
  std::shared_ptr<PresenterController> controller;
  std::vector<std::uint16_t> keys;
};

TEST_F(PresenterControllerTest, OtherApplicationsGetArrowKeysAndAnImmediateState) {
  env.applications->front = platform::RunningApplicationInfo{12, "Document Viewer", "org.gnome.Evince", {}, true};
  PresenterState expected;
  expected.appName = "Document Viewer";
  EXPECT_EQ(run(PresenterCommand::next), expected);
  EXPECT_EQ(run(PresenterCommand::previous), expected);
  EXPECT_EQ(run(PresenterCommand::start), expected);
  EXPECT_EQ(run(PresenterCommand::refresh), expected);
  // Only next and previous press a key, 124 and 123; start and refresh leave no entry, though they
  // are answered as well.
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{124, 123}));
  EXPECT_TRUE(env.presentation->ran.empty());

  env.applications->front.reset();
  // Mac stands in for the name both when nothing is in front and when the entry has an empty name.
  EXPECT_EQ(run(PresenterCommand::next).appName, "Mac");
  env.applications->front = platform::RunningApplicationInfo{12, "", std::nullopt, {}, false};
  EXPECT_EQ(run(PresenterCommand::stop).appName, "Mac");
}

TEST_F(PresenterControllerTest, ThePresentationApplicationRunsTheCommandThenReadsTheState) {
  impressInFront();
  // The pair is the script's output and whether automation was refused.
  env.presentation->results[PresentationScript::queryState] = {"true§§3§§12§§Talk.odp§§Notes", false};
  EXPECT_EQ(run(PresenterCommand::next), impressWith(true, 3, 12, "Talk.odp", "Notes"));
  EXPECT_EQ(env.presentation->ran, (std::vector<PresentationScript>{PresentationScript::next, PresentationScript::queryState}));
  EXPECT_TRUE(keys.empty());

  env.presentation->ran.clear();
  // refresh has no script of its own, so the state query is all that runs.
  run(PresenterCommand::refresh);
  EXPECT_EQ(env.presentation->ran, std::vector<PresentationScript>{PresentationScript::queryState});

  // Two quick commands run one after the other, each with its own reply.
  env.presentation->ran.clear();
  int replies = 0;
  // Both commands are issued before the runtime runs anything. The expected order shows that the
  // second waits for the first one's state query; if they interleaved, the reply to start could
  // describe the state after stop.
  controller->run(PresenterCommand::start, [&](const PresenterState&) { ++replies; });
  controller->run(PresenterCommand::stop, [&](const PresenterState&) { ++replies; });
  env.runtime.runUntilIdle();
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(env.presentation->ran,
            (std::vector<PresentationScript>{PresentationScript::start, PresentationScript::queryState,
                                             PresentationScript::stop, PresentationScript::queryState}));
}

TEST_F(PresenterControllerTest, RefusalAndFailureLeaveOnlyTheNameAndFlags) {
  impressInFront();
  // No output with the flag set means refusal, which sets automationDenied. No output with the
  // flag clear is a plain failure and gives the bare base state, so only the first tells the
  // caller that permission is the problem.
  env.presentation->results[PresentationScript::queryState] = {std::nullopt, true};
  PresenterState denied = impress();
  denied.automationDenied = true;
  EXPECT_EQ(run(PresenterCommand::next), denied);

  env.presentation->results[PresentationScript::queryState] = {std::nullopt, false};
  EXPECT_EQ(run(PresenterCommand::refresh), impress());

  // Without a name in the entry the application's own name is used.
  env.applications->front->name.clear();
  // The state query still applies with an empty name, so the presentation application is not
  // recognized by its name.
  EXPECT_EQ(run(PresenterCommand::refresh).appName, "LibreOffice Impress");
}

TEST_F(PresenterControllerTest, TheReplyArrivesEvenWhenTheControllerIsGone) {
  impressInFront();
  env.presentation->results[PresentationScript::queryState] = {"NODOC", false};
  int replies = 0;
  controller->run(PresenterCommand::refresh, [&](const PresenterState& s) {
    ++replies;
    EXPECT_EQ(s, impress());
  });
  // The command is still queued when the test gives up its reference. The reply must come all the
  // same, with the usual state, because the caller is waiting for exactly one answer.
  controller.reset();
  env.runtime.runUntilIdle();
  EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace corvane::context
