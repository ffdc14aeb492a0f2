/*
 * Hands out one shared lock per key and supplies the counter that orders requests and productions.
 * Callers must keep the returned pointer while they use the lock: once the last one is gone, the
 * next acquire makes a new lock with an empty log.
 */
#include "cache/file_locks.h"

#include <atomic>

namespace tarvilo {

CacheFileLockTable& cache_file_locks() {
  // Leaked on purpose: producers may still run while static destructors do.
  static auto* table = new CacheFileLockTable();
  return *table;
}

uint64_t production_tick() {
  static std::atomic<uint64_t> clock{0};
  // Starts at 1, so the 0 in a new log lies before every arrival.
  return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {
void purge_dead(std::map<std::string, std::weak_ptr<CacheFileLock>>& entries) {
  std::erase_if(entries, [](const auto& e) { return e.second.expired(); });
}
}  // namespace

Result<std::shared_ptr<CacheFileLock>> acquire_cache_file_lock(CacheFileLockTable& table, const std::string& key) {
  auto guard = table.entries.lock();
  if (!guard) return fail(guard.error());
  auto& entries = **guard;
  purge_dead(entries);
  if (auto it = entries.find(key); it != entries.end()) {
    // The last holder may let go after the purge, so the lookup can still fail here.
    if (auto live = it->second.lock()) return live;
  }
  auto lock = std::make_shared<CacheFileLock>();
  entries[key] = lock;
  return lock;
}

size_t live_cache_file_locks(CacheFileLockTable& table) {
  auto guard = table.entries.lock_ignoring_poison();
  purge_dead(*guard);
  return guard->size();
}

}  // namespace tarvilo
