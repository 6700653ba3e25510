#pragma once

// InputSourceSwitcher: the keyboard languages the phone offers (distinct
// primary language codes of the enabled input sources, and the selected
// one's), switching to a language, and a callback when the sources change.
// Main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace corvane::platform {
class InputSources;
}

namespace corvane::system {

// The keyboard languages for `inputSources`: distinct language codes of the
// enabled sources in order, and the selected source's code.
struct KeyboardLanguages {
  std::vector<std::string> languages;
  std::optional<std::string> active;
  friend bool operator==(const KeyboardLanguages&, const KeyboardLanguages&) = default;
};

class InputSourceSwitcher : public std::enable_shared_from_this<InputSourceSwitcher> {
 public:
  // Without an input-source service the list is empty and selecting does
  // nothing.
  static std::shared_ptr<InputSourceSwitcher> create(base::Runtime& runtime,
                                                     std::shared_ptr<platform::InputSources> inputSources);

  // Called when the enabled or selected keyboard input sources changed.
  std::function<void()> onInputSourcesChanged;

  // Starts observing the input sources (onInputSourcesChanged).
  void start();
  // Stops observing and clears the callback.
  void stop();

  KeyboardLanguages keyboardLanguages() const;
  // Selects the first enabled source whose language matches `code`.
  void selectInputSource(const std::string& code);

 private:
  InputSourceSwitcher(base::Runtime& runtime, std::shared_ptr<platform::InputSources> inputSources);

  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::InputSources> inputSources_;
};

}  // namespace corvane::system
