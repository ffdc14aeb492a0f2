#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cache/file_locks.h"

namespace tarvilo {
namespace {

TEST(CacheFileLocks, SameKeyRunsOneAtATimeOtherKeysInParallel) {
  CacheFileLockTable table;
  std::atomic<int> inside{0}, most{0}, produced{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = with_cache_file_lock(table, "/cache/a.png", [&]() -> Result<int> {
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        ++produced;
        --inside;
        return produced.load();
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(produced.load(), 8);

  // Another key does not wait for a held one.
  auto held = acquire_cache_file_lock(table, "/cache/a.png");
  auto g = (*held)->lock();
  auto other = with_cache_file_lock(table, "/cache/b.png", []() -> Result<int> { return 2; });
  EXPECT_EQ(other.value(), 2);
}

TEST(CacheFileLocks, EntriesLiveOnlyWhileSomeoneHoldsTheLock) {
  CacheFileLockTable table;
  {
    auto a = acquire_cache_file_lock(table, "a");
    auto again = acquire_cache_file_lock(table, "a");
    EXPECT_EQ(a->get(), again->get());
    EXPECT_EQ(live_cache_file_locks(table), 1u);
  }
  auto b = acquire_cache_file_lock(table, "b");  // purges the dead "a"
  EXPECT_EQ((*table.entries.lock())->size(), 1u);
}

TEST(CacheFileLocks, CrashPoisonsOnlyForThoseAlreadyWaiting) {
  CacheFileLockTable table;
  auto waiter = acquire_cache_file_lock(table, "k");  // keeps the lock alive
  EXPECT_THROW(with_cache_file_lock(table, "k", []() -> Result<int> { throw std::runtime_error("crash"); }),
               std::runtime_error);
  auto r = with_cache_file_lock(table, "k", []() -> Result<int> { return 1; });
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  waiter->reset();
  // Once nobody refers to the broken lock, the key starts afresh.
  EXPECT_EQ(with_cache_file_lock(table, "k", []() -> Result<int> { return 3; }).value(), 3);
}

TEST(CacheFileLocks, BrokenTableRefusesEveryKey) {
  CacheFileLockTable table;
  table.entries.lock_ignoring_poison().poison();
  EXPECT_EQ(with_cache_file_lock(table, "x", []() -> Result<int> { return 1; }).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(&cache_file_locks(), &cache_file_locks());
}

}  // namespace
}  // namespace tarvilo
