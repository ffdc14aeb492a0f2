#include "imaging/raw_paths.h"

#include <array>
#include <cstdint>

#include "core/paths.h"

namespace tarvilo {

bool is_valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

std::optional<std::string> path_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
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
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool is_raw_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 22> kRaw = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
                                                            "srw", "dng", "raf", "orf", "rw2", "rwl", "pef", "ptx",
                                                            "erf", "3fr", "fff", "x3f", "dcr", "kdc"};
  if (ext.size() != 3) return false;
  for (auto r : kRaw)
    if (r == ext) return true;
  return false;
}

bool is_nikon_raw_path(const std::filesystem::path& p) {
  auto ext = path_extension(p);
  return ext && (ascii_iequals(*ext, "nef") || ascii_iequals(*ext, "nrw"));
}

bool is_generic_raw_path(const std::filesystem::path& p) {
  auto ext = path_extension(p);
  return ext && is_raw_extension(ascii_lower(*ext)) && !is_nikon_raw_path(p);
}

std::filesystem::path component_key(const std::filesystem::path& p) {
  std::filesystem::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace tarvilo
