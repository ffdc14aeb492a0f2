// The cache commands: limits (get/set_cache_config), contents
// (get_cache_stats, clear_cache) and location (get/set_cache_location).
#pragma once
#include <filesystem>
#include <optional>

#include "commands/states.h"
#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

class CommandTable;

Result<Json> get_cache_config(CacheConfig& config);
Result<Json> set_cache_config(CacheConfig& config, uint64_t max_size_mb, uint64_t max_age_days);
// {"sizeBytes", "fileCount"} of the regular files directly in dir.
Json cache_stats(const std::filesystem::path& dir);
// Deletes every regular file directly in dir; reports nothing.
void clear_cache_dir(const std::filesystem::path& dir);
Result<Json> clear_cache();
Result<Json> get_cache_location();
Result<Json> set_cache_location(const std::optional<std::string>& directory);

void register_cache_commands(CommandTable& table);

}  // namespace tarvilo
