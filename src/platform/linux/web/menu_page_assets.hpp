#pragma once

// The menu page's files (HTML, style sheet, script), built into the binary
// from web/page/ when the helper is compiled. Pure data, any thread.

#include <string_view>

namespace corvane::platform::web {

struct PageAsset {
  std::string_view name;  // "" for the page itself
  std::string_view contentType;
  std::string_view body;
};

// The asset served under `name` (the part of the path after the token), or
// null.
const PageAsset* findPageAsset(std::string_view name);

}  // namespace corvane::platform::web
