#pragma once

// The system clipboard as the phone uses it: plain text in, plain text out.
// Called on the main thread by the session's setClipboard/requestClipboard.
// Real implementation: the X11 CLIPBOARD selection (platform/linux); fake:
// platform/fake.

#include <functional>
#include <optional>
#include <string>

namespace corvane::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  using TextCompletion = std::function<void(std::optional<std::string> text)>;

  // The clipboard's plain-text content; nullopt when it holds no text (empty,
  // or only an image or other non-text data). `completion` runs exactly once,
  // on any thread, once the text is there: another program that hands over a
  // large text slowly holds no caller, and the read ends only when that
  // program stops sending.
  virtual void readText(TextCompletion completion) = 0;

  // Clears the clipboard, then puts `text` on it as plain UTF-8 text.
  virtual void writeText(const std::string& text) = 0;
};

}  // namespace corvane::platform
