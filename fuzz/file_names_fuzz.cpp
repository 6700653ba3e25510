// The name an upload arrives with: whatever the phone sends, the sanitised
// name and its numbered forms stay one plain name inside the Downloads
// folder (no separator, no control character, never "." or "..").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/file_names.hpp"

namespace {

void check(std::string_view name) {
  if (name.empty() || name == "." || name == "..") std::abort();
  if (name.find_first_not_of('.') == std::string_view::npos) std::abort();
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == ':' || c == '\\') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = corvane::files::sanitizeFileName(input);
  check(name);
  check(corvane::files::numberedFileName(name, 2));
  (void)corvane::files::compareNames(input, name);
  return 0;
}
