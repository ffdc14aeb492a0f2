// The data folder "tarvilo" beside the photos, and the legacy "lenscradle"
// folder of earlier releases that is still read and is migrated on the first
// write into a photo folder.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

inline constexpr std::string_view kDataFolderName = "tarvilo";
inline constexpr std::string_view kLegacyDataFolderName = "lenscradle";

// Creates the data folder of photo folder `dir` (moving the legacy folder into
// place, or its regular files into the existing data folder) and answers its
// path. One process-wide lock serialises every call for all folders; no other
// lock is taken under it, so callers may hold their own around the call.
Result<std::filesystem::path> ensure_sidecar_dir(const std::filesystem::path& dir);

// The file to read for `name`: the data folder's when anything is found there
// (links followed), else the legacy folder's, unchecked. Takes no lock.
std::filesystem::path sidecar_data_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace tarvilo
