#pragma once

// DisplayRegistry: the one owner of the display list the phones see and of
// the active display (the one pointer coordinates, cursor reports, snapshots
// and new streams refer to). The injector asks it which display is active
// and reports when the pointer crossed onto another one; the server asks it
// to enumerate, select and adopt displays and tells the phones. It also
// watches the window system for display changes.
//
// Main queue only. Owned by the server; holds nothing but platform services.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "input/active_display_source.hpp"
#include "platform/environment.hpp"
#include "protocol/messages.hpp"
#include "streaming/available_displays.hpp"

namespace corvane::host {

class DisplayRegistry final : public input::ActiveDisplaySource, public std::enable_shared_from_this<DisplayRegistry> {
 public:
  static std::shared_ptr<DisplayRegistry> create(base::Runtime& runtime, const platform::InputServices& input,
                                                 std::shared_ptr<platform::ScreenCapture> screenCapture);
  ~DisplayRegistry() override;

  DisplayRegistry(const DisplayRegistry&) = delete;
  DisplayRegistry& operator=(const DisplayRegistry&) = delete;

  // The window system reported a change of displays (main queue, in a task
  // of its own): the list should be read again.
  std::function<void()> onLayoutChanged;
  // The pointer is now on another display than the active one.
  std::function<void(std::uint32_t display)> onPointerEnteredDisplay;

  // The main display becomes active; watching for changes starts.
  void start();
  // Stops watching and clears the callbacks.
  void stop();

  const std::vector<protocol::DisplayInfo>& displays() const { return displays_; }
  std::uint32_t activeDisplayID() const override;
  bool hasDisplay(std::uint32_t id) const;
  // The main display's id (the display service's, else the capture
  // service's, else 0).
  std::uint32_t mainDisplayID() const;
  // Size in points of the active display (the main display's when the
  // active one has no width); (0, 0) without a display service.
  std::pair<double, double> activeScreenSize() const;

  // Asks the capture service for the list (asynchronous; `completion` runs
  // on the main queue). Nothing changes until replaceDisplays.
  void enumerate(bool captureAccessGranted, std::function<void(streaming::DisplayEnumeration)> completion);
  // Takes a new list and repairs the active display: kept while it is
  // listed, else the main one (or the first) takes over.
  void replaceDisplays(std::vector<protocol::DisplayInfo> displays);
  // The phone chose a display: it becomes active. False (nothing changes)
  // for an unknown id.
  bool select(std::uint32_t id);
  // The pointer moved onto a display: it becomes active. False when it is
  // unknown or already active.
  bool adopt(std::uint32_t id);
  // Sets the active display without any check (a stream names its display).
  // True when it changed.
  bool setActiveDisplayID(std::uint32_t id);

  // input::ActiveDisplaySource.
  void pointerEnteredDisplay(std::uint32_t display) override;

 private:
  DisplayRegistry(base::Runtime& runtime, const platform::InputServices& input,
                  std::shared_ptr<platform::ScreenCapture> screenCapture);

  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::DisplayLayout> layout_;
  const std::shared_ptr<platform::DisplayChangeNotifier> changes_;
  const std::shared_ptr<platform::ScreenCapture> screenCapture_;

  std::vector<protocol::DisplayInfo> displays_;
  std::uint32_t activeDisplayID_ = 0;
  bool watching_ = false;
};

}  // namespace corvane::host
