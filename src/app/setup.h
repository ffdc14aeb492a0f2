// The one-time set-up before the first command: the cache folder of this run
// (completing a pending move), the native menu, the managed states commands
// take for granted, the helper and model folders and the capture-time cache.
#pragma once
#include <filesystem>
#include <optional>

#include "commands/command_table.h"
#include "core/result.h"

namespace tarvilo {

// The application's per-user folders (XDG, named after the identifier) and
// the resources shipped with it.
struct AppFolders {
  std::filesystem::path config;     // cache-location.json
  std::filesystem::path data;       // models/
  std::filesystem::path cache;      // taken-at-cache.json (not the image cache)
  std::filesystem::path resources;  // nikon-sdk/
};
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> app_cache_dir();
// <prefix>/share/tarvilo beside an installed binary, else the build's own
// "resources" folder beside the executable.
Result<std::filesystem::path> app_resources_dir();

// Folders set once by set-up for the Nikon helper and the models; the first
// value stays, later ones are ignored. Empty before set-up.
void set_nikon_sdk_folder(const std::filesystem::path& resources);
void set_models_folder(const std::filesystem::path& models);
std::optional<std::filesystem::path> nikon_sdk_folder();
std::optional<std::filesystem::path> models_folder();

// The set-up hook. A failure ends the start; its text is also shown in a
// native dialog, since a desktop user never sees standard error.
Status run_setup_hook(Dispatcher& d, Shell& shell);

}  // namespace tarvilo
