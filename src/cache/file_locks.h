// Per-path production locks for cache files: one cache file is produced by
// one task at a time, and a second task asking for the same file waits and
// then finds the first one's result. The table holds weak references only, so
// it never grows beyond the locks some task is holding or waiting for.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

// What one key's lock remembers while it lives: when the last production
// that succeeded began (a tick of production_tick).
struct ProductionLog {
  uint64_t last_success_began = 0;
};
using CacheFileLock = Poisonable<ProductionLog>;

// A process-wide count that orders the arrival of requests and the start of
// productions; every call answers a new, larger number.
uint64_t production_tick();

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

// For requests that ask for a product to be made anew (a picture that failed
// to load): runs work(anew) under key's production lock, with anew false when
// a production of key that began after this request arrived has succeeded
// while it waited. Those requests came in together and the one production
// answers them all: the work then takes the product as it stands instead of
// making it again. A work that answers an error records no success.
template <class F>
auto with_shared_remake(CacheFileLockTable& table, const std::string& key, F&& work)
    -> Result<typename std::invoke_result_t<F, bool>::value_type> {
  const uint64_t arrived = production_tick();
  auto lock = acquire_cache_file_lock(table, key);
  if (!lock) return fail(lock.error());
  auto guard = (*lock)->lock();
  if (!guard) return fail(guard.error());
  const bool anew = (*guard)->last_success_began < arrived;
  const uint64_t began = production_tick();
  auto result = std::forward<F>(work)(anew);
  if (result && anew) (*guard)->last_success_began = began;
  return result;
}

template <class F>
auto with_shared_remake(const std::string& key, F&& work) {
  return with_shared_remake(cache_file_locks(), key, std::forward<F>(work));
}

}  // namespace tarvilo
