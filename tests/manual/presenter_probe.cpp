// Drives the presentation application the way the presenter remote does and
// prints each state the phone would receive, one line per command:
//
//   presenter_probe refresh next next start next stop previous
//
// Each command runs the command script (none for refresh), then the state
// query, through the real ImpressAutomation. Used by impress_presenter.sh.

#include <cstdio>
#include <map>
#include <string>

#include "context/presenter_controller.hpp"
#include "platform/linux/desktop/impress_automation.hpp"

int main(int argc, char** argv) {
  using corvane::platform::PresentationScript;
  const std::map<std::string, std::optional<PresentationScript>> commands{
      {"next", PresentationScript::next},   {"previous", PresentationScript::previous},
      {"start", PresentationScript::start}, {"stop", PresentationScript::stop},
      {"refresh", std::nullopt}};
  corvane::platform::desktop::ImpressAutomation automation;
  for (int i = 1; i < argc; ++i) {
    auto found = commands.find(argv[i]);
    if (found == commands.end()) {
      std::fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
    if (found->second) automation.run(*found->second);
    corvane::protocol::PresenterState state;
    state.appName = "LibreOffice Impress";
    state.isKeynote = true;
    const auto result = automation.run(PresentationScript::queryState);
    state.automationDenied = result.denied;
    if (!result.denied && result.output) state = corvane::context::parsePresenterState(state, *result.output);
    std::printf("%-8s -> isPlaying=%s slide=%s slideCount=%s documentName=%s notes=%s automationDenied=%s\n",
                argv[i], state.isPlaying ? "true" : "false",
                state.slide ? std::to_string(*state.slide).c_str() : "-",
                state.slideCount ? std::to_string(*state.slideCount).c_str() : "-",
                state.documentName ? state.documentName->c_str() : "-",
                state.notes ? ("\"" + *state.notes + "\"").c_str() : "-", state.automationDenied ? "true" : "false");
  }
  return 0;
}
