// Unpacking a .tar.gz update package into a fresh folder. The package's
// signature has been verified before this runs; even so every entry is kept
// inside the folder: no absolute names, no "..", no writing through a link,
// only files, folders and links that point inside the tree.
#pragma once
#include <filesystem>

#include "core/result.h"

namespace tarvilo::updater {

// dest must not exist; it is created with the package's contents. On failure
// dest may hold part of the contents and the caller removes it.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace tarvilo::updater
