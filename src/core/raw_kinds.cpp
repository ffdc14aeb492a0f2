/*
 * Sorts files into RAW kinds by extension alone, without opening them. The path tests lower-case
 * the extension first, which the table lookup relies on, and the generic test is the table minus
 * the two Nikon extensions.
 */
#include "core/raw_kinds.h"

#include <algorithm>
#include <array>

#include "core/paths.h"

namespace tarvilo {

namespace {

constexpr std::array<std::string_view, 22> kRawExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "srw", "dng", "raf",
    "orf", "rw2", "rwl", "pef", "ptx", "erf", "3fr", "fff", "x3f", "dcr", "kdc",
};

}  // namespace

bool is_raw_extension(std::string_view lowercase_ext) {
  // Every table entry has three letters, so other lengths skip the search.
  if (lowercase_ext.size() != 3) return false;
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), lowercase_ext) != kRawExtensions.end();
}

bool is_nikon_raw_path(const std::filesystem::path& p) {
  const std::string ext = lowercase_extension(p);
  return ext == "nef" || ext == "nrw";
}

bool is_generic_raw_path(const std::filesystem::path& p) {
  return is_raw_extension(lowercase_extension(p)) && !is_nikon_raw_path(p);
}

}  // namespace tarvilo
