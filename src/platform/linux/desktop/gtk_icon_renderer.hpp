#pragma once

// GtkIconRenderer: the icon of a desktop entry as a square PNG with alpha.
// The entry's Icon is an absolute file or a name looked up in the user's
// icon theme (with the hicolor fallback) through GTK's icon theme; PNG, SVG
// (librsvg's loader) and the other formats gdk-pixbuf reads are drawn to
// fill the square. An entry without an icon gets the theme's generic
// program icon.
//
// Used from one queue at a time (the application controller's); a lock
// keeps a stray second caller safe. The theme is made without a display and
// looks in the icon folders the environment names.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace corvane::platform::desktop {

class GtkIconRenderer {
 public:
  GtkIconRenderer();
  ~GtkIconRenderer();

  GtkIconRenderer(const GtkIconRenderer&) = delete;
  GtkIconRenderer& operator=(const GtkIconRenderer&) = delete;

  // The icon of the entry at `entryPath`, `pixels` x `pixels`; nullopt when
  // nothing can be drawn.
  std::optional<base::Bytes> render(const std::string& entryPath, int pixels);

 private:
  struct Theme;
  std::mutex mutex_;
  std::unique_ptr<Theme> theme_;
};

}  // namespace corvane::platform::desktop
