// Where the image cache lives. The folder of a run is decided once at start
// (from cache-location.json, see cache_location.h) and never changes while
// the program runs; every producer of cache files writes into it.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.h"

namespace tarvilo {

inline constexpr const char* kAppIdentifier = "dev.local.lenscradle";
inline constexpr const char* kCacheFolderName = "lenscradle-cache";

// An XDG base folder: the environment variable when it holds an absolute
// path, else the home folder joined with fallback (".cache", ".config",
// ".local/share"). The XDG rules say relative values are to be ignored.
std::filesystem::path xdg_base_dir(const char* env_name, const char* home_fallback);

// The per-user default cache folder:
// $XDG_CACHE_HOME/dev.local.lenscradle/lenscradle-cache. Per-user on purpose:
// in a shared temporary folder another user could plant links or files that
// pruning and moving would act on.
std::filesystem::path default_cache_dir();

// The cache folder of this run; the default until start-up set it. Never
// fails, creates nothing.
std::filesystem::path cache_root();

// Sets the cache folder of this run, once per process.
Status set_cache_root_path(const std::filesystem::path& dir);
bool cache_root_is_set();

}  // namespace tarvilo
