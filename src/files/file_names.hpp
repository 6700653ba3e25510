#pragma once

// The naming rules of file transfers: how a name sent by the phone becomes a
// safe name in one folder, the "name (2).ext" series of free names, the byte
// counts quoted in limit messages, and the order names are listed in. Pure
// functions, any queue.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::files {

// Whitespace trimmed, control characters, "/", ":" and "\" removed, trimmed
// again; a name of dots only, or nothing, becomes "File". The result never
// names another folder ("..", "a/b") and never starts or ends with a blank.
std::string sanitizeFileName(std::string_view name);

// The i-th candidate for `name` in a folder: i = 1 is the name itself, then
// "base (i).ext" (the extension only when the name has one).
std::string numberedFileName(std::string_view name, int i);

// A byte count as files show it, in decimal units: "524.3 MB", "12 KB".
std::string formatByteCount(std::int64_t bytes);

// Negative, zero or positive as `a` sorts before, with or after `b`: letters
// without regard to case, ties broken by the bytes, so the order is total.
int compareNames(std::string_view a, std::string_view b);

}  // namespace corvane::files
