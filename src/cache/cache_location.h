// The place of the image cache folder and its move. A move chosen while the
// program runs is only recorded as pending in cache-location.json (previews in
// use live in the folder); the next start completes it before any command
// runs. Problems with the settings file stop the start; problems of the move
// never do: the user gets a notice and the old folder stays in use.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

class Shell;

inline constexpr const char* kCacheLocationFileName = "cache-location.json";
inline constexpr const char* kMigrationTempName = ".tarvilo-cache-migration.tmp";

struct CacheLocationState {
  std::filesystem::path settings_file;  // full path of cache-location.json
  std::filesystem::path default_dir;
  std::filesystem::path current_dir;    // the cache folder of this run
  std::optional<std::filesystem::path> pending_dir;
  // The notice of this start; taken out before the record is published.
  std::optional<std::string> startup_notice;
};

// cache-location.json: both members absolute paths or null.
struct CacheLocationSettings {
  std::optional<std::string> directory;
  std::optional<std::string> pending;
};
// Parses the file's bytes; errors are the JSON reader's text (a duplicate
// member and anything after the object are errors, unknown members skipped).
Result<CacheLocationSettings> parse_cache_location_settings(std::string_view bytes);

// Equal component by component, so "/a//b/" and "/a/b" are the same folder.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Same folder after resolving links, "." and ".." (unresolvable paths are
// compared as given).
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);
// A refusal text when a move from source to destination may not be tried.
std::optional<std::string> check_cache_move(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);
// Every regular file directly in dir (a missing dir is empty); anything else
// in it refuses the move.
Result<std::vector<std::filesystem::path>> list_cache_files(const std::filesystem::path& dir);
// The source's files, when the destination holds nothing but exact copies of
// some of them (the migration temporary aside).
Result<std::vector<std::filesystem::path>> cache_dirs_identical(const std::filesystem::path& source,
                                                                const std::filesystem::path& destination);
// Writes cache-location.json: directory (null when it is the default folder)
// and pending, through a flushed temporary and a rename.
Status save_cache_location(const CacheLocationState& state, const std::filesystem::path& directory,
                           const std::optional<std::filesystem::path>& pending);
// {currentDirectory, defaultDirectory, pendingDirectory}; fails on a path
// that is not UTF-8 (the JSON writer's text).
Result<Json> cache_location_status(const CacheLocationState& state);

// The move to pending_dir; on success current_dir becomes it. Answers the
// notice to show, if any.
std::optional<std::string> complete_pending_move(CacheLocationState& state);

// Reads the settings in config_dir and completes a pending move; the notice
// stays in startup_notice. Errors end the start.
Result<CacheLocationState> load_cache_location(const std::filesystem::path& config_dir,
                                               const std::filesystem::path& default_dir);

// The published record, or null before start-up set it.
Poisonable<CacheLocationState>* cache_location_state();
// Sets cache_root and the published record, once per process each; answers
// the notice taken out of the record.
Result<std::optional<std::string>> publish_cache_location(CacheLocationState state);

// The whole start-up step: load, publish, and hand a notice to the shell's
// message dialog without waiting for it.
Status init_cache_location(const std::filesystem::path& config_dir, Shell& shell);

}  // namespace tarvilo
