#include <gtest/gtest.h>

#include <atomic>
#include <optional>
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

// Requests to remake one product that wait while it is being made: the first
// to get the lock makes it, the rest take its result. A failed production
// counts for nobody.
TEST(CacheFileLocks, RemakesAskedTogetherShareOneProduction) {
  struct Case {
    const char* name;
    bool first_fails;
    int made;  // works run with anew, of 8 requests
  } cases[] = {{"all succeed", false, 1}, {"the first fails", true, 2}};
  for (const auto& c : cases) {
    CacheFileLockTable table;
    auto held = acquire_cache_file_lock(table, "k");
    ASSERT_TRUE(held);
    std::optional<CacheFileLock::Guard> in_progress;
    in_progress.emplace(*(*held)->lock());
    std::atomic<int> made{0}, taken{0}, failures{c.first_fails ? 1 : 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        (void)with_shared_remake(table, "k", [&](bool anew) -> Result<int> {
          if (!anew) return ++taken;
          ++made;
          if (failures.exchange(0) == 1) return fail("torn");
          return 0;
        });
      });
    }
    // Every request has arrived and waits for the lock.
    while (held->use_count() < 9) std::this_thread::yield();
    in_progress.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), c.made) << c.name;
    EXPECT_EQ(taken.load(), 8 - c.made) << c.name;
  }
}

// A request that arrives after the last production began makes the product
// anew: that production may be what failed to load.
TEST(CacheFileLocks, ARemakeAskedLaterMakesAgain) {
  CacheFileLockTable table;
  auto keep = acquire_cache_file_lock(table, "k");  // the lock and its log live throughout
  int made = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(with_shared_remake(table, "k", [&](bool anew) -> Result<int> { return made += anew ? 1 : 0; }));
  EXPECT_EQ(made, 3);
  const uint64_t earlier = production_tick();
  EXPECT_LT(earlier, production_tick());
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
