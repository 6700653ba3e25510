#pragma once

// The keyboard input sources (layouts) the user enabled, which one is
// selected, selecting another one, and being told when either changes.
// Called on the main queue by the input injector. Real implementation: the
// XKB groups with language codes from the XKB registry (platform/linux);
// fake: platform/fake.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.hpp"

namespace corvane::platform {

struct KeyboardInputSource {
  std::string id;                      // opaque; passed back to select()
  std::vector<std::string> languages;  // language tags, most specific first ("en-US", "de")
  friend bool operator==(const KeyboardInputSource&, const KeyboardInputSource&) = default;
};

class InputSources {
 public:
  virtual ~InputSources() = default;

  // The enabled keyboard sources that can be selected, in the system's order.
  virtual std::vector<KeyboardInputSource> enabledSources() = 0;

  // The selected keyboard source; nullopt when it cannot be read.
  virtual std::optional<KeyboardInputSource> currentSource() = 0;

  // Selects the source with this id; an unknown id does nothing.
  virtual void select(const std::string& id) = 0;

  // `onChange` runs on `queue` whenever the enabled sources or the selected
  // one changed (from anywhere, not only through select()). An empty function
  // stops the observation.
  virtual void setChangeHandler(base::QueuePtr queue, std::function<void()> onChange) = 0;
};

}  // namespace corvane::platform
