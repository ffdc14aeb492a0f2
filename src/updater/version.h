#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo::updater {

// Three numbers separated by points, nothing else ("1.2" and "v1.2.3" are
// refused): the release-notes page is addressed by this text, so it must not
// carry anything a path could misread.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Result<Version> parse_version(std::string_view text);

}  // namespace tarvilo::updater
