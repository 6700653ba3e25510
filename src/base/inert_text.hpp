#pragma once

// Makes text that came from a peer (a device name, say) safe to print on a
// terminal or show in a window: control characters are removed, so a peer
// cannot move the cursor, recolour the output, or start a line of its own
// that looks like the helper's (a forged "Pairing URL:"). Removed: C0
// controls (line breaks and tabs included), DEL, C1 controls, and the Unicode
// line and paragraph separators. Malformed UTF-8 becomes U+FFFD. Pure, any
// thread.

#include <string>
#include <string_view>

namespace corvane::base {

std::string inertText(std::string_view text);

}  // namespace corvane::base
