#pragma once

// PresenterController: carries out the phone's presenter commands (next,
// previous, start, stop, refresh) and answers with the presentation state.
// When the front application is the presentation application the
// PresentationAutomation drives it and reads the state back; for any other
// front application, next and previous press the Right or Left Arrow key.
//
// One controller, made by the server, which installs pressKey. run and its
// completion are on the main queue; the automation runs on the controller's
// serial queue ("pallimo.presenter"), so two quick commands run one after the
// other, each followed by its own state read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "protocol/messages.hpp"

namespace corvane::platform {
class ApplicationWorkspace;
class PresentationAutomation;
}  // namespace corvane::platform

namespace corvane::context {

// The name shown when no application is in front.
inline constexpr std::string_view kNoFrontApplicationName = "Mac";
// The presentation application's name when its entry gives none.
inline constexpr std::string_view kPresentationApplicationName = "LibreOffice Impress";
inline constexpr std::uint16_t kRightArrowKeyCode = 124;
inline constexpr std::uint16_t kLeftArrowKeyCode = 123;

// Reads the state line of the presentation application into `state` (which
// carries the name and automationDenied already). "NODOC", an empty line or
// fewer than four "§§" pieces leave it as it is.
protocol::PresenterState parsePresenterState(protocol::PresenterState state, std::string_view output);

class PresenterController : public std::enable_shared_from_this<PresenterController> {
 public:
  struct KeyPress {
    std::uint16_t keyCode = 0;
    std::vector<protocol::Modifier> modifiers;
  };

  static std::shared_ptr<PresenterController> create(base::Runtime& runtime,
                                                     std::shared_ptr<platform::ApplicationWorkspace> applications,
                                                     std::shared_ptr<platform::PresentationAutomation> automation);

  // Presses a key (the server's injector).
  std::function<void(const KeyPress&)> pressKey;

  // Main queue; `completion` is called exactly once, on the main queue.
  void run(protocol::PresenterCommand command, std::function<void(const protocol::PresenterState&)> completion);

 private:
  PresenterController(base::Runtime& runtime, std::shared_ptr<platform::ApplicationWorkspace> applications,
                      std::shared_ptr<platform::PresentationAutomation> automation);

  const base::QueuePtr mainQueue_;
  const base::QueuePtr queue_;
  const std::shared_ptr<platform::ApplicationWorkspace> applications_;
  const std::shared_ptr<platform::PresentationAutomation> automation_;
};

}  // namespace corvane::context
