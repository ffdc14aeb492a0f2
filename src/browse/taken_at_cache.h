// The capture-time cache: for every image whose capture time was read once,
// the stamp it had then and the time found (an absent time too), kept in
// memory for the process and in "taken-at-cache.json" between runs. Reading
// EXIF dates means opening every file; the cache makes a re-listing by
// capture time cost one map look-up per image.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "commands/managed.h"
#include "browse/file_stamp.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo::browse {

struct CachedTimestamp {
  FileStamp stamp;
  std::optional<int64_t> taken_at;
};

using TakenAtEntries = std::unordered_map<std::string, CachedTimestamp>;

// The managed state. Entries and the dirty flag are shared with every running
// scan, so a scan keeps working on them after the command handed them over.
struct TakenAtCache {
  std::optional<std::filesystem::path> path;  // none: memory only
  std::shared_ptr<Poisonable<TakenAtEntries>> entries = std::make_shared<Poisonable<TakenAtEntries>>();
  std::shared_ptr<std::atomic<bool>> dirty = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kTakenAtCacheFileName = "taken-at-cache.json";

// A cache holding `file` and the entries read from it; a missing, unreadable
// or malformed file gives an empty cache. Never fails.
std::shared_ptr<TakenAtCache> read_taken_at_cache(const std::optional<std::filesystem::path>& file);

// The set-up hook's call: the cache of "taken-at-cache.json" inside the
// application's cache folder. Never fails today; Result keeps the hook's
// step uniform with the others.
Result<std::shared_ptr<TakenAtCache>> load_taken_at_cache(const std::filesystem::path& app_cache_dir);

// Registers the cache as managed state unless one is already registered
// (a second registration keeps the first).
void manage_taken_at_cache(ManagedStates& states, std::shared_ptr<TakenAtCache> cache);

// Writes the file when an entry was added or replaced since the last write.
// Every failure is silent: the cache is an optimisation, and dirty stays
// lowered so a failed write is retried only after a later change.
void write_taken_at_cache(const TakenAtCache& cache);

// The file's JSON form and its reader (exposed for tests).
std::string taken_at_cache_json(const TakenAtEntries& entries);
Result<TakenAtEntries> parse_taken_at_cache(std::string_view text);

}  // namespace tarvilo::browse

// The set-up hook names these from the application's namespace.
namespace tarvilo {
using browse::load_taken_at_cache;
using browse::manage_taken_at_cache;
using browse::read_taken_at_cache;
using browse::TakenAtCache;
}  // namespace tarvilo
