// File-kind tests by extension, shared by the preview entry, the RAW branch,
// the sibling map and the folder scan.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvilo {

// The text after the last "." of the final component, when that component
// exists, is not "..", does not start with that "." and the text is UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& p);
// The final component without its extension (the whole name when it has
// none); nothing when there is no final component.
std::optional<std::string> path_stem(const std::filesystem::path& p);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_valid_utf8(std::string_view s);

// One of the 22 RAW extensions, compared byte for byte (lower-case first).
bool is_raw_extension(std::string_view extension);
bool is_nikon_raw_path(const std::filesystem::path& p);
bool is_generic_raw_path(const std::filesystem::path& p);

// The path's components joined again, without empty and "." components, so
// "/a//b/" and "/a/b" compare and hash the same.
std::filesystem::path component_key(const std::filesystem::path& p);

}  // namespace tarvilo
