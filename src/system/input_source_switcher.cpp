/*
 * Reports the enabled keyboard input sources as short language codes and selects a source by such
 * a code. Both directions reduce language tags through primaryLanguage, so a code taken from the
 * reported list matches the source it came from. start() hooks up change notifications and stop()
 * removes them; listing and selecting ask the service afresh and work without start().
 */
#include "system/input_source_switcher.hpp"

#include <set>
#include <utility>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "platform/input_sources.hpp"

namespace corvane::system {

namespace {

// Changes only A to Z, independent of the locale, and leaves non-ASCII bytes as they are.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "en-US", "en_GB" -> "en"; "zh-Hans" -> "zh"; nullopt when nothing is left.
std::optional<std::string> primaryLanguage(const std::string& tag) {
  std::string lowered = lowerAscii(tag);
  std::size_t start = 0;
  // Empty pieces are skipped, so "_en" still gives "en", while "" and "--" run off the end and
  // give nullopt.
  while (start < lowered.size()) {
    std::size_t end = lowered.find_first_of("-_", start);
    if (end == std::string::npos) end = lowered.size();
    if (end > start) return lowered.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> languageCodeOf(const platform::KeyboardInputSource& source) {
  // Only the first listed language counts; a source that lists none has no code.
  if (source.languages.empty()) return std::nullopt;
  return primaryLanguage(source.languages.front());
}

}  // namespace

std::shared_ptr<InputSourceSwitcher> InputSourceSwitcher::create(base::Runtime& runtime,
                                                                 std::shared_ptr<platform::InputSources> inputSources) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because start() uses weak_from_this().
  return std::shared_ptr<InputSourceSwitcher>(new InputSourceSwitcher(runtime, std::move(inputSources)));
}

InputSourceSwitcher::InputSourceSwitcher(base::Runtime& runtime, std::shared_ptr<platform::InputSources> inputSources)
    : mainQueue_(runtime.mainQueue()), inputSources_(std::move(inputSources)) {}

void InputSourceSwitcher::start() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!inputSources_) return;
  // Passing a weak reference means the registered handler does not keep the switcher alive.
  // onInputSourcesChanged is looked up at each notification, so it may be assigned after start().
  inputSources_->setChangeHandler(mainQueue_, base::weakCallback(weak_from_this(), [](InputSourceSwitcher& self) {
                                    if (self.onInputSourcesChanged) self.onInputSourcesChanged();
                                  }));
}

void InputSourceSwitcher::stop() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (inputSources_) inputSources_->setChangeHandler(mainQueue_, {});
  onInputSourcesChanged = nullptr;
}

KeyboardLanguages InputSourceSwitcher::keyboardLanguages() const {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!inputSources_) return {};
  KeyboardLanguages result;
  if (auto current = inputSources_->currentSource()) result.active = languageCodeOf(*current);
  auto sources = inputSources_->enabledSources();
  if (sources.empty()) {
    // With no enabled sources reported, the current one still gives the list a single entry.
    if (result.active) result.languages.push_back(*result.active);
    return result;
  }
  std::set<std::string> seen;
  for (const auto& source : sources) {
    auto code = languageCodeOf(source);
    // insert().second is true only for a new code, so the first occurrence sets the order:
    // "en-US", "de", "en-GB" gives "en", "de".
    if (code && seen.insert(*code).second) result.languages.push_back(*code);
  }
  return result;
}

void InputSourceSwitcher::selectInputSource(const std::string& code) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (!inputSources_) return;
  auto want = primaryLanguage(code);
  if (!want) return;
  for (const auto& source : inputSources_->enabledSources()) {
    // want holds a value here, so a source without a language (nullopt) can never match. A request
    // for "en_GB" becomes "en" and takes the first English source, even if that is "en-US".
    if (languageCodeOf(source) == want) {
      inputSources_->select(source.id);
      return;
    }
  }
}

}  // namespace corvane::system
