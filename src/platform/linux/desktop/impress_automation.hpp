#pragma once

// The presenter remote's presentation application on Linux: LibreOffice
// Impress, driven over its UNO interface. Each request runs a small Python
// script (python3 with the office's "uno" module, isolated from the user's
// Python settings) as a child process: argv only, never a shell, with a time
// limit. The script connects to the office through a named local pipe, so
// the helper reaches Impress only after the user has let every office
// instance accept that pipe (docs/context.md): until then, and while the
// "uno" module is missing, every request answers "denied".
//
// Recognised by the desktop-entry ID of the front application
// ("libreoffice-impress", or the Flatpak's "org.libreoffice.LibreOffice.impress").
// Blocks the calling queue; any thread.

#include <chrono>
#include <string>

#include "platform/presentation_automation.hpp"

namespace corvane::platform::desktop {

// The pipe office instances accept for the helper.
inline constexpr const char* kImpressPipeName = "corvane-impress";

class ImpressAutomation final : public PresentationAutomation {
 public:
  struct Options {
    std::string python = "/usr/bin/python3";
    std::string pipeName = kImpressPipeName;
    std::chrono::milliseconds timeLimit{8000};
  };

  ImpressAutomation() = default;
  explicit ImpressAutomation(Options options) : options_(std::move(options)) {}

  bool drives(const std::string& bundleID) const override;
  PresentationScriptResult run(PresentationScript script) override;

  // The script's text (run with `python3 -I -c`), for tools and tests.
  static const char* scriptText();

 private:
  Options options_;
};

}  // namespace corvane::platform::desktop
