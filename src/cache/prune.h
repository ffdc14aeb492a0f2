// Keeping the cache folder within the user's age and size limits. The folder
// is flat and every product is written under a temporary name and renamed
// into place, so pruning can work on final names only and take no locks.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "commands/states.h"
#include "core/poisonable_mutex.h"

namespace tarvilo {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using MonoClockFn = std::function<MonoTime()>;
using PruneFn = std::function<void(uint64_t max_size_mb, uint64_t max_age_days)>;

inline constexpr uint64_t kAnalysisPruneSizeMb = 2048;
inline constexpr uint64_t kAnalysisPruneAgeDays = 30;

// A regular file directly in the cache folder whose extension is exactly
// json, jpg or png: every cache product, never a producer's temporary file.
bool is_prunable_name(std::string_view file_name);

// A producer's unique temporary (".<name>.<random>.<…>tmp"). Those older
// than kStaleTemporaryAge seconds are left by killed productions and every
// prune removes them, whatever the age limit.
bool is_cache_temporary_name(std::string_view file_name);
inline constexpr int64_t kStaleTemporaryAge = 86'400;

// Deletes one entry of the folder; false when it could not. Tests swap it to
// see how the passes treat a file that cannot be deleted.
using RemoveEntryFn = std::function<bool(int dirfd, const char* name)>;
bool remove_entry(int dirfd, const char* name);

// One prune of `dir` against the wall-clock instant `now`: the age pass (with
// the stale temporaries), then the size pass (oldest first). Never fails; every failure skips its entry.
void prune_cache_dir(const std::filesystem::path& dir, uint64_t max_size_mb, uint64_t max_age_days,
                     struct timespec now, const RemoveEntryFn& remove = remove_entry);
// One prune of cache_root() now, on the calling thread.
void prune_cache(uint64_t max_size_mb, uint64_t max_age_days);

// The copy of the limits that set_cache_config last stored (empty before);
// renders outside the command layer prune with it.
Poisonable<std::optional<CacheLimits>>& current_cache_settings();
// current_cache_settings, or the defaults while it is empty or broken.
CacheLimits current_cache_limits_or_default();

struct PruneThrottle {
  Poisonable<std::optional<MonoTime>> last_start;
};
PruneThrottle& prune_throttle();

// Prunes with the caller's limits unless a throttled prune began less than
// 30 seconds ago; callers arriving during a prune wait, then return. True
// when it pruned.
bool throttled_prune(PruneThrottle& throttle, const CacheLimits& limits, const MonoClockFn& clock,
                     const PruneFn& prune);
void throttled_prune(const CacheLimits& limits);

// The prune state one analysis run shares with the previews it asks for.
struct AnalysisPrune {
  explicit AnalysisPrune(MonoTime created = MonoClock::now()) : last_prune(created) {}
  std::mutex prune_lock;
  bool poisoned = false;   // a prune under prune_lock failed by an exception
  MonoTime last_prune;     // guarded by prune_lock
  std::atomic<bool> prune_pending{false};
};

// Prunes with the analysis defaults when a prune is pending and the last
// analysis prune ended at least 2 seconds ago; never waits for the lock, so
// parallel workers do not queue behind a running prune. True when it pruned.
bool maybe_prune_cache(AnalysisPrune& context, const MonoClockFn& clock, const PruneFn& prune);
void maybe_prune_cache(AnalysisPrune& context);

}  // namespace tarvilo
