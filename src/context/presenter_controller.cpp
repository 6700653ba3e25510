/*
 * Carries out a presenter command in one of two ways, chosen by whether the automation drives the
 * front application. On the automated path the command script and a state query run on the serial
 * queue, parsePresenterState decodes the query's text, and the result is posted back to the main
 * queue. On the other path a key press may be sent and a state holding only the application name
 * is returned at once. The controller keeps no presentation state between commands.
 */
#include "context/presenter_controller.hpp"

#include <cctype>
#include <charconv>
#include <utility>

#include "base/assert_on.hpp"
#include "platform/application_workspace.hpp"
#include "platform/presentation_automation.hpp"

namespace corvane::context {
namespace {

constexpr std::string_view kSeparator = "§§";
constexpr std::string_view kNoDocument = "NODOC";

// An optional sign, then decimal digits only.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars accepts a minus sign itself, so without this check "+-5" would pass as a number.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for 64 bits ends here as an error and so counts as absent.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string_view trimmed(std::string_view text) {
  // The cast matters because isspace is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<platform::PresentationScript> commandScript(protocol::PresenterCommand command) {
  switch (command) {
    case protocol::PresenterCommand::next:
      return platform::PresentationScript::next;
    case protocol::PresenterCommand::previous:
      return platform::PresentationScript::previous;
    case protocol::PresenterCommand::start:
      return platform::PresentationScript::start;
    case protocol::PresenterCommand::stop:
      return platform::PresentationScript::stop;
    // Refresh has no script of its own; run() then goes straight to the state query.
    case protocol::PresenterCommand::refresh:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Fields arrive in a fixed order: "true§§3§§12§§Deck§§ Hello " gives playing, slide 3 of 12,
// document "Deck" and notes "Hello". A slide field that is not an integer becomes absent without
// spoiling the others.
protocol::PresenterState parsePresenterState(protocol::PresenterState state, std::string_view output) {
  if (output.empty() || output == kNoDocument) return state;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = output.find(kSeparator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(output.substr(start));
      break;
    }
    pieces.push_back(output.substr(start, at - start));
    start = at + kSeparator.size();
  }
  if (pieces.size() < 4) return state;
  state.isPlaying = pieces[0] == "true";
  state.slide = parseInteger(pieces[1]);
  state.slideCount = parseInteger(pieces[2]);
  state.documentName = std::string(pieces[3]);
  if (pieces.size() > 4) {
    // Notes that contain the separator themselves come back whole: everything
    // after the fourth separator is the notes.
    std::size_t notesStart = 0;
    // More than four pieces means at least four separators, so none of these finds can fail. The
    // loop ends just past the fourth one.
    for (int i = 0; i < 4; ++i) notesStart = output.find(kSeparator, notesStart) + kSeparator.size();
    const std::string_view notes = trimmed(output.substr(notesStart));
    if (!notes.empty()) state.notes = std::string(notes);
  }
  return state;
}

std::shared_ptr<PresenterController> PresenterController::create(
    base::Runtime& runtime, std::shared_ptr<platform::ApplicationWorkspace> applications,
    std::shared_ptr<platform::PresentationAutomation> automation) {
  return std::shared_ptr<PresenterController>(
      new PresenterController(runtime, std::move(applications), std::move(automation)));
}

PresenterController::PresenterController(base::Runtime& runtime,
                                         std::shared_ptr<platform::ApplicationWorkspace> applications,
                                         std::shared_ptr<platform::PresentationAutomation> automation)
    : mainQueue_(runtime.mainQueue()),
      queue_(runtime.makeQueue("pallimo.presenter")),
      applications_(std::move(applications)),
      automation_(std::move(automation)) {}

void PresenterController::run(protocol::PresenterCommand command,
                              std::function<void(const protocol::PresenterState&)> completion) {
  CORVANE_ASSERT_ON(mainQueue_);
  std::optional<platform::RunningApplicationInfo> front;
  if (applications_) front = applications_->frontmostApplication();

  if (front && front->bundleID && automation_ && automation_->drives(*front->bundleID)) {
    std::string name = front->name.empty() ? std::string(kPresentationApplicationName) : front->name;
    // The automation and the main queue are captured strongly: the reply is
    // owed to the session whatever happens to the controller meanwhile.
    queue_->async([command, name = std::move(name), automation = automation_, main = mainQueue_,
                   completion = std::move(completion)]() mutable {
      // The command's own result is not examined; the reply rests on the query that follows, which
      // runs whether or not there was a script.
      if (auto script = commandScript(command)) automation->run(*script);
      protocol::PresenterState state;
      state.appName = name;
      state.isKeynote = true;
      const platform::PresentationScriptResult result = automation->run(platform::PresentationScript::queryState);
      state.automationDenied = result.denied;
      // When access is denied or there is no output, the reply still carries the name and flags
      // set above.
      if (!result.denied && result.output) state = parsePresenterState(std::move(state), *result.output);
      main->async([state = std::move(state), completion = std::move(completion)] {
        if (completion) completion(state);
      });
    });
    return;
  }

  protocol::PresenterState state;
  state.appName = front && !front->name.empty() ? front->name : std::string(kNoFrontApplicationName);
  if (pressKey) {
    // Start, stop and refresh press nothing here, but they are still answered.
    if (command == protocol::PresenterCommand::next) pressKey({kRightArrowKeyCode, {}});
    if (command == protocol::PresenterCommand::previous) pressKey({kLeftArrowKeyCode, {}});
  }
  // On this path the completion runs before run() returns, unlike the automated path, so callers
  // must be ready for both orders.
  if (completion) completion(state);
}

}  // namespace corvane::context
