#pragma once

// The system clipboard as the phone uses it: plain text in, plain text out.
// Called on the main thread by the session's setClipboard/requestClipboard.
// Real implementation: the X11 CLIPBOARD selection (platform/linux); fake:
// platform/fake.

#include <optional>
#include <string>

namespace corvane::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The clipboard's plain-text content; nullopt when it holds no text (empty,
  // or only an image or other non-text data).
  virtual std::optional<std::string> readText() = 0;

  // Clears the clipboard, then puts `text` on it as plain UTF-8 text.
  virtual void writeText(const std::string& text) = 0;
};

}  // namespace corvane::platform
