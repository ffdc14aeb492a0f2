// Per-path production locks for cache files: one cache file is produced by
// one task at a time, and a second task asking for the same file waits and
// then finds the first one's result. The table holds weak references only, so
// it never grows beyond the locks some task is holding or waiting for.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

using CacheFileLock = Poisonable<Unit>;

struct CacheFileLockTable {
  Poisonable<std::map<std::string, std::weak_ptr<CacheFileLock>>> entries;
};

// The process-wide table; created on first use, never destroyed.
CacheFileLockTable& cache_file_locks();

// The live lock of key (entering a new one when none lives), after purging
// dead entries; the poisoned-lock text when the table is broken.
Result<std::shared_ptr<CacheFileLock>> acquire_cache_file_lock(CacheFileLockTable& table, const std::string& key);

// Number of live entries (after a purge); for tests and diagnostics.
size_t live_cache_file_locks(CacheFileLockTable& table);

// Runs work while holding key's production lock. A work that throws leaves
// the lock poisoned for the tasks already waiting on it, and the exception
// goes on to the caller's boundary.
template <class F>
auto with_cache_file_lock(CacheFileLockTable& table, const std::string& key, F&& work)
    -> Result<typename std::invoke_result_t<F>::value_type> {
  auto lock = acquire_cache_file_lock(table, key);
  if (!lock) return fail(lock.error());
  auto guard = (*lock)->lock();
  if (!guard) return fail(guard.error());
  return std::forward<F>(work)();
}

template <class F>
auto with_cache_file_lock(const std::string& key, F&& work) {
  return with_cache_file_lock(cache_file_locks(), key, std::forward<F>(work));
}

}  // namespace tarvilo
