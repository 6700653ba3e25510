/*
 * Builds the display list from two sources and sends one reply. The window system's screens are
 * read first: they supply the names and are the fallback list. The capture service is asked only
 * when access is granted, and a list from it is what sets captureVerified. All outcomes go through
 * the same reply helper, which moves the completion onto the reply queue.
 */
#include "streaming/available_displays.hpp"

#include <map>
#include <string>
#include <utility>
#include <variant>

#include "platform/screen_capture.hpp"

namespace corvane::streaming {

namespace {

using NameTable = std::map<std::uint32_t, std::string>;

// A screen's own name wins, even for the main display. Position counts from 0, so an unnamed
// second display becomes "Display 2".
std::string displayName(const NameTable& names, std::uint32_t id, std::uint32_t mainID, std::size_t position) {
  if (auto it = names.find(id); it != names.end()) return it->second;
  if (id == mainID) return "Main Display";
  return "Display " + std::to_string(position + 1);
}

std::vector<protocol::DisplayInfo> describe(const std::vector<platform::CaptureDisplay>& displays,
                                            const NameTable& names, std::uint32_t mainID) {
  std::vector<protocol::DisplayInfo> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    out.push_back({d.id, displayName(names, d.id, mainID, i), d.width, d.height, d.id == mainID});
  }
  return out;
}

}  // namespace

void availableDisplays(std::shared_ptr<platform::ScreenCapture> capture, bool captureAccessGranted,
                       base::QueuePtr replyQueue, std::function<void(DisplayEnumeration)> completion) {
  // Calling this moves the completion out, so it works once; each path below calls it once and
  // ends.
  auto reply = [replyQueue, completion = std::move(completion)](DisplayEnumeration result) mutable {
    replyQueue->async([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  };
  if (!capture) {
    reply({});
    return;
  }

  const auto screens = capture->screens();
  const auto mainID = capture->mainDisplayID();
  NameTable names;
  for (const auto& screen : screens) {
    if (!screen.name.empty()) names.emplace(screen.id, screen.name);
  }

  if (!captureAccessGranted) {
    reply({describe(screens, names, mainID), false, false});
    return;
  }

  // Names are matched by id, so a capturable display the window system did not name falls back to
  // displayName's generic forms.
  capture->getShareableContent([reply = std::move(reply), screens, names = std::move(names),
                                mainID](platform::ShareableContentResult result) mutable {
    if (auto* displays = std::get_if<std::vector<platform::CaptureDisplay>>(&result)) {
      reply({describe(*displays, names, mainID), false, true});
      return;
    }
    const auto& error = std::get<platform::CaptureError>(result);
    reply({describe(screens, names, mainID), error.isUserDeclined(), false});
  });
}

}  // namespace corvane::streaming
