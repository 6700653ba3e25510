// Feeds arbitrary bytes to what the input side does with the phone's texts:
// the link policy and the typing of text. Nothing may crash; an accepted link
// must be a web link with a host or a mail link, free of anything a URL can
// never contain; typed text must go out in chunks of at most 20 UTF-16 units
// that never split a surrogate pair, down and up in pairs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "input/text_typing.hpp"
#include "platform/fake/fake_text_segmenter.hpp"
#include "system/url_policy.hpp"

namespace {

[[noreturn]] void failWith(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void checkLink(std::string_view input) {
  const auto url = corvane::system::urlToOpen(input);
  if (!url) return;
  const std::string_view text = *url;
  const bool web = text.starts_with("http://") || text.starts_with("https://");
  if (!web && !text.starts_with("mailto:")) failWith("scheme not allowed", text);
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '\\' || c == '{' ||
        c == '}' || c == '|' || c == '^')
      failWith("character not allowed", text);
  }
  if (web) {
    const std::string_view rest = text.substr(text.find("//") + 2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') failWith("web link without a host", text);
  }
  // The policy is stable: an accepted link is accepted as it is.
  if (corvane::system::urlToOpen(text) != url) failWith("not idempotent", text);
}

void checkTyping(std::string_view input) {
  corvane::platform::fake::FakeTextSegmenter segmenter;
  const auto events = corvane::input::keyEventsForText(input, segmenter, 64);
  if (events.size() % 2 != 0) failWith("unpaired key events", input);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    const auto& down = events[i];
    const auto& up = events[i + 1];
    if (!down.isDown || up.isDown || down.keyCode != up.keyCode || down.unicodeString != up.unicodeString)
      failWith("down and up differ", input);
    const auto& chunk = down.unicodeString;
    if (chunk.size() > 20) failWith("chunk too long", input);
    if (!chunk.empty() && chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) failWith("split surrogate", input);
    if (chunk.empty() && down.keyCode != 36 && down.keyCode != 48) failWith("unexpected key", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLink(input);
  checkTyping(input);
  return 0;
}
