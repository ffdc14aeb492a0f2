/*
 * Reads a version text from left to right as three decimal numbers joined by points, failing at
 * the first thing that does not fit, so leftover text is refused too.
 */
#include "updater/version.h"

#include <charconv>

namespace tarvilo::updater {

Result<Version> parse_version(std::string_view text) {
  uint64_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == 0) return fail("invalid version: " + std::string(text));
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, parts[i]);
    // Digits alone can still overflow: 18446744073709551616 is one more than uint64_t holds.
    if (ec != std::errc()) return fail("invalid version: " + std::string(text));
    rest.remove_prefix(end);
    if (i < 2) {
      if (rest.empty() || rest[0] != '.') return fail("invalid version: " + std::string(text));
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return fail("invalid version: " + std::string(text));
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace tarvilo::updater
