#include "input/text_typing.hpp"

#include <algorithm>
#include <string>

#include "base/utf.hpp"
#include "input/key_codes.hpp"

namespace corvane::input {
namespace {

void appendPress(std::vector<platform::KeyEvent>& events, std::uint16_t code) {
  events.push_back({code, true, 0, {}});
  events.push_back({code, false, 0, {}});
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::vector<platform::KeyEvent> keyEventsForText(std::string_view utf8, platform::TextSegmenter& segmenter,
                                                 std::size_t maxCharacters) {
  std::u16string text = base::utf8ToUtf16(utf8);
  std::vector<platform::KeyEvent> events;
  for (std::u16string_view character : segmenter.graphemeClusters(text, maxCharacters)) {
    // CR LF is one character; it presses Return once, like a lone line break.
    if (character == u"\n" || character == u"\r" || character == u"\r\n") {
      appendPress(events, keyCode::kReturn);
      continue;
    }
    if (character == u"\t") {
      appendPress(events, keyCode::kTab);
      continue;
    }
    std::size_t offset = 0;
    while (offset < character.size()) {
      std::size_t length = std::min(kMaxUnicodeUnitsPerEvent, character.size() - offset);
      // Never split a surrogate pair between two events: half a pair types
      // as a replacement character.
      if (offset + length < character.size() && isHighSurrogate(character[offset + length - 1])) --length;
      std::u16string chunk(character.substr(offset, length));
      events.push_back({0, true, 0, chunk});
      events.push_back({0, false, 0, std::move(chunk)});
      offset += length;
    }
  }
  return events;
}

}  // namespace corvane::input
