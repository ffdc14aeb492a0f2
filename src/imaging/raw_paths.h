// Path-name rules of the preview entry, the RAW branch and the sibling map.
// Which extensions are RAW is decided once, in core/raw_kinds.h, so the
// folder scan and the previews never disagree about a file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/raw_kinds.h"

namespace tarvilo {

// The text after the last "." of the final component, when that component
// exists, is not "..", does not start with that "." and the text is UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& p);
// The final component without its extension (the whole name when it has
// none); nothing when there is no final component.
std::optional<std::string> path_stem(const std::filesystem::path& p);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// The path's components joined again, without empty and "." components, so
// "/a//b/" and "/a/b" compare and hash the same.
std::filesystem::path component_key(const std::filesystem::path& p);

}  // namespace tarvilo
