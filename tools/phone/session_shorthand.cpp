/*
 * Turns a typed line, already without its "/", into a client message. The line is split at
 * whitespace, the first word picks the message and the rest must fit it exactly. A line that does
 * not fit gives nullopt, never a half-filled message, so the caller can try its other commands.
 */
#include "session_shorthand.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::phone {
namespace {

// The whole word must be a number, so "0.5x" fails because parsing stops at the x. The finite
// check is needed because from_chars also accepts "inf" and "nan".
std::optional<double> number(const std::string& word) {
  double value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<protocol::ClientMessage> parseShorthand(std::string_view line) {
  std::istringstream stream{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return std::nullopt;

  if (words[0] == "presenter" && words.size() == 2) {
    for (auto command : protocol::allCases<protocol::PresenterCommand>()) {
      // The raw value table is indexed by the enumerator's number, so its order has to match the
      // enum.
      if (protocol::EnumRawValues<protocol::PresenterCommand>::values[static_cast<std::size_t>(command)] == words[1]) {
        return protocol::client::Presenter{command};
      }
    }
    return std::nullopt;
  }
  if (words[0] == "laser") {
    if (words.size() == 2 && words[1] == "hide") return protocol::client::Laser{0, 0, false};
    if (words.size() == 3) {
      auto x = number(words[1]), y = number(words[2]);
      if (x && y) return protocol::client::Laser{*x, *y, true};
    }
    return std::nullopt;
  }
  if (words[0] == "click" && words.size() <= 3) {
    protocol::client::Click click;
    if (words.size() >= 2) {
      if (words[1] == "right") {
        click.button = protocol::MouseButton::right;
      } else if (words[1] != "left") {
        return std::nullopt;
      }
    }
    if (words.size() == 3) {
      auto count = number(words[2]);
      if (!count || *count < 1 || *count > 3) return std::nullopt;
      click.count = static_cast<std::int64_t>(*count);
    }
    return click;
  }
  return std::nullopt;
}

}  // namespace corvane::phone
