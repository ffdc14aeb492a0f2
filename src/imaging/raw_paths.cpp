/*
 * Splits file names into stem and extension, folds ASCII case and normalises paths, working on the
 * text alone without touching the disk.
 */
#include "imaging/raw_paths.h"

#include "core/utf8.h"

namespace tarvilo {

std::optional<std::string> path_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name whose last dot comes first, such as ".nef", has no extension, while "photo." has an
  // empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> path_stem(const std::filesystem::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z pass unchanged, so UTF-8 names stay valid whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

std::filesystem::path component_key(const std::filesystem::path& p) {
  std::filesystem::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace tarvilo
