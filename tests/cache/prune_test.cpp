#include <gtest/gtest.h>

#include <set>

#include "cache/prune.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::set_mtime;
using testing::write_bytes;

constexpr time_t kNow = 1'700'000'000;
// Half a second rather than zero, so a file time can lie one nanosecond earlier within the same
// second.
constexpr long kNowNs = 500'000'000;
const struct timespec kNowTs = {kNow, kNowNs};

// A set, because the order in which a folder is listed is not specified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(PrunableName, OnlyJsonJpgPngExactly) {
  struct Case {
    const char* name;
    bool prunable;
  } cases[] = {
      {"abc.jpg", true},   {"thumb-0123456789abcdef.png", true}, {"thumb-1.json", true},
      {"photo.PNG", false}, {"x.jpeg", false},                    {"thumb-1.json.tmp", false},
      {".png", false},     {"noext", false},                      {"a.png.etmp", false},
      {"..png", true},     {"a.", false},
  };
  // What follows the last dot decides, in lower case only, and something must stand before that
  // dot. "..png" has a dot there and passes; ".png" has nothing and does not.
  for (auto& c : cases) EXPECT_EQ(is_prunable_name(c.name), c.prunable) << c.name;
}

TEST(PruneCache, LimitsChooseThePasses) {
  struct Case {
    // Zero switches the limit off.
    uint64_t size_mb, age_days;
    std::set<std::string> left;
  } cases[] = {
      {0, 0, {"old.jpg", "big.png", "new.json"}},
      {0, 30, {"big.png", "new.json"}},  // only the age pass: old.jpg is 40 days old
      {1, 0, {"new.json"}},              // only the size pass: the two oldest go
      {1, 30, {"new.json"}},
  };
  for (auto& c : cases) {
    ScratchDir dir;
    write_bytes(dir / "old.jpg", std::string(10, 'a'));
    // Together the files hold 1,048,596 bytes, 20 over 1 MiB. Removing old.jpg frees 10, which is
    // not enough, so big.png has to go as well and 10 bytes remain.
    write_bytes(dir / "big.png", std::string(1'048'576, 'b'));
    write_bytes(dir / "new.json", std::string(10, 'c'));
    set_mtime(dir / "old.jpg", kNow - 40 * 86'400, 0);
    set_mtime(dir / "big.png", kNow - 10, 0);
    set_mtime(dir / "new.json", kNow - 5, 0);
    prune_cache_dir(dir.path, c.size_mb, c.age_days, kNowTs);
    EXPECT_EQ(names_in(dir.path), c.left) << c.size_mb << "/" << c.age_days;
  }
}

TEST(PruneCache, AgeLimitAtTheNanosecond) {
  ScratchDir dir;
  const time_t limit = 30 * 86'400;
  write_bytes(dir / "at-limit.jpg", "x");
  write_bytes(dir / "past-limit.jpg", "x");
  write_bytes(dir / "future.jpg", "x");
  // Exactly 30 days old, and only older files go. The next file is one nanosecond older and is
  // deleted.
  set_mtime(dir / "at-limit.jpg", kNow - limit, kNowNs);
  set_mtime(dir / "past-limit.jpg", kNow - limit, kNowNs - 1);
  // Its age is negative, which must count as young and not wrap round to a huge value.
  set_mtime(dir / "future.jpg", kNow + 3600, 0);
  prune_cache_dir(dir.path, 0, 30, kNowTs);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"at-limit.jpg", "future.jpg"}));
}

TEST(PruneCache, SizePassOldestFirstFutureLast) {
  ScratchDir dir;
  const std::string mib(1'048'576, 'z');
  write_bytes(dir / "future.png", mib);
  write_bytes(dir / "old.png", mib);
  write_bytes(dir / "mid.png", mib);
  set_mtime(dir / "future.png", kNow + 100, 0);
  set_mtime(dir / "old.png", kNow - 100, 0);
  set_mtime(dir / "mid.png", kNow - 50, 0);
  // 3 MiB against a limit of 2, so one file goes, the oldest. With the limit of 1 below mid.png
  // follows, as a time in the future sorts as the newest.
  prune_cache_dir(dir.path, 2, 0, kNowTs);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"future.png", "mid.png"}));
  prune_cache_dir(dir.path, 1, 0, kNowTs);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"future.png"}));
}

TEST(PruneCache, ExactlyAtTheLimitStaysOneByteMoreDeletesOldest) {
  ScratchDir dir;
  // 1,048,000 + 576 = 1,048,576 bytes, exactly 1 MiB.
  write_bytes(dir / "a.png", std::string(1'048'000, 'a'));
  write_bytes(dir / "b.png", std::string(576, 'b'));
  set_mtime(dir / "a.png", kNow - 20, 0);
  set_mtime(dir / "b.png", kNow - 10, 0);
  prune_cache_dir(dir.path, 1, 0, kNowTs);
  EXPECT_EQ(names_in(dir.path).size(), 2u);
  // Now 1,048,577 bytes. The single byte too many costs the whole of a.png, the oldest, and 577
  // bytes stay.
  write_bytes(dir / "c.png", "c");
  set_mtime(dir / "c.png", kNow - 5, 0);
  prune_cache_dir(dir.path, 1, 0, kNowTs);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"b.png", "c.png"}));
}

TEST(PruneCache, EqualTimesKeepListingOrder) {
  ScratchDir dir;
  const std::string half(600'000, 'h');
  for (const char* n : {"p.png", "q.png", "r.png"}) {
    write_bytes(dir / n, half);
    set_mtime(dir / n, kNow - 10, 0);
  }
  // The first listed file is the first deleted; which one that is depends on
  // the folder, so read the listing order the prune will see.
  std::vector<std::string> listed;
  // Read after the last write, because adding a file may change the order.
  for (auto& e : fs::directory_iterator(dir.path)) listed.push_back(e.path().filename().string());
  prune_cache_dir(dir.path, 1, 0, kNowTs);  // 1,800,000 > 1,048,576: two must go
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{listed[2]}));
}

TEST(PruneCache, FailedDeleteIsNotCountedAsFreed) {
  ScratchDir dir;
  const std::string mib(1'048'576, 'm');
  for (int i = 0; i < 4; ++i) {
    auto name = "f" + std::to_string(i) + ".png";
    write_bytes(dir / name, mib);
    // One second apart, so f0 is the oldest and f3 the newest.
    set_mtime(dir / name, kNow - 100 + i, 0);
  }
  std::vector<std::string> tried;
  // The return value tells the prune whether the entry is gone. Names are recorded before the
  // refusal, so tried holds attempts, not successes.
  auto refuse_oldest = [&](int dirfd, const char* name) {
    tried.push_back(name);
    if (std::string(name) == "f0.png") return false;
    return remove_entry(dirfd, name);
  };
  prune_cache_dir(dir.path, 2, 0, kNowTs, refuse_oldest);
  // Excess 2 MiB: f0 cannot go, so f1 and f2 go instead; f3 (newest) stays.
  EXPECT_EQ(tried, (std::vector<std::string>{"f0.png", "f1.png", "f2.png"}));
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"f0.png", "f3.png"}));
}

TEST(PruneCache, TouchesOnlyPrunableRegularFiles) {
  ScratchDir dir;
  for (const char* n : {"photo.PNG", "x.jpeg", "thumb-0123456789abcdef.json.tmp", ".png", "keep.jpg"})
    write_bytes(dir / n, std::string(2'000'000, 'x'));
  // This folder and the link below have names that could be pruned, but neither is a regular file.
  fs::create_directory(dir / "sub.png");
  write_bytes(dir / "target.bin", "t");
  fs::create_symlink(dir / "target.bin", dir / "a.jpg");
  // At 400 days, and with far more than 1 MiB in the folder, both passes would take these entries
  // if name and type allowed it.
  for (auto& e : fs::directory_iterator(dir.path)) testing::set_mtime(e.path(), kNow - 400 * 86'400, 0);
  // keep.jpg is the one that goes, despite its name: it alone is a regular file with a prunable
  // name.
  prune_cache_dir(dir.path, 1, 1, kNowTs);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"photo.PNG", "x.jpeg", "thumb-0123456789abcdef.json.tmp",
                                                       ".png", "sub.png", "target.bin", "a.jpg"}));
}

TEST(PruneCache, MissingFolderIsNoError) {
  ScratchDir dir;
  // Counts attempts to delete, which the final listing could not show if they failed.
  int removals = 0;
  auto count = [&](int dirfd, const char* name) {
    ++removals;
    return remove_entry(dirfd, name);
  };
  // Neither a missing folder nor a file in the folder's place is created,
  // changed or walked.
  write_bytes(dir / "file-not-folder", "f");
  EXPECT_NO_THROW(prune_cache_dir(dir / "missing", 1, 1, kNowTs, count));
  EXPECT_NO_THROW(prune_cache_dir(dir / "file-not-folder", 1, 1, kNowTs, count));
  EXPECT_EQ(removals, 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"file-not-folder"}));
}

TEST(PruneCache, StaleTemporariesGoAfterADay) {
  struct Case {
    const char* name;
    time_t age;
    bool stays;
  } cases[] = {
      {".thumb-0123.png.a1b2c3d4.tmp", 86'401, false},
      {".thumb-0123.json.a1b2c3d4.json.tmp", 3 * 86'400, false},
      {".0123abcd.jpg.zz99yy88.etmp", 2 * 86'400, false},
      {".fresh.jpg.a1b2c3d4.tmp", 3600, true},       // perhaps still being written
      {".day.jpg.a1b2c3d4.tmp", 86'400, true},       // exactly a day: not older
      {"thumb-1.json.tmp", 9 * 86'400, true},        // not a temporary of ours
      {".notes.txt", 9 * 86'400, true},
      {"keep.png", 2 * 86'400, true},                // within the 30-day limit
  };
  // The second round has no age limit, and its size limit of 2048 MiB is far above these one-byte
  // files. What disappears there can only go by the rule for temporaries.
  for (const bool age_limit : {true, false}) {
    ScratchDir dir;
    std::set<std::string> want;
    for (const auto& c : cases) {
      write_bytes(dir / c.name, "x");
      // With the nanoseconds of the present the age is c.age exactly, so the row with 86'400 tests
      // the boundary itself.
      set_mtime(dir / c.name, kNow - c.age, kNowNs);
      if (c.stays) want.insert(c.name);
    }
    // Named like old temporaries, but a folder and a link are left alone.
    fs::create_directory(dir / ".folder.tmp");
    set_mtime(dir / ".folder.tmp", kNow - 9 * 86'400, 0);
    fs::create_symlink(dir / "keep.png", dir / ".link.png.a1b2c3d4.tmp");
    want.insert({".folder.tmp", ".link.png.a1b2c3d4.tmp"});
    // Whatever the age limit, as long as a prune runs at all.
    prune_cache_dir(dir.path, age_limit ? 0 : 2048, age_limit ? 30 : 0, kNowTs);
    EXPECT_EQ(names_in(dir.path), want) << (age_limit ? "age limit" : "size limit only");
  }
}

// The returned function reads now through this, so a test moves time by changing the member. The
// clock has to outlive the function.
struct FakeClock {
  MonoTime now{};
  MonoClockFn fn() {
    return [this] { return now; };
  }
};

TEST(ThrottledPrune, AtMostEveryThirtySecondsFromTheStart) {
  PruneThrottle throttle;
  FakeClock clock;
  clock.now = MonoTime{} + std::chrono::hours(1);
  std::vector<std::pair<uint64_t, uint64_t>> prunes;
  auto prune = [&](uint64_t s, uint64_t a) {
    prunes.emplace_back(s, a);
    clock.now += std::chrono::seconds(5);  // the prune itself takes time
  };
  CacheLimits limits{100, 7};
  EXPECT_TRUE(throttled_prune(throttle, limits, clock.fn(), prune));  // the first always prunes
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0], (std::pair<uint64_t, uint64_t>{100, 7}));
  // The first prune began here and ended 5 seconds later. Counted from the end, the call at 30
  // seconds would be only 25 seconds on and would be refused.
  const MonoTime started = MonoTime{} + std::chrono::hours(1);
  clock.now = started + std::chrono::milliseconds(29'900);
  EXPECT_FALSE(throttled_prune(throttle, limits, clock.fn(), prune));
  clock.now = started + std::chrono::seconds(30);
  // Limits of zero do not stop the call: the throttle looks at the time alone.
  EXPECT_TRUE(throttled_prune(throttle, CacheLimits{0, 0}, clock.fn(), prune));
  EXPECT_EQ(prunes.size(), 2u);
}

TEST(ThrottledPrune, BrokenThrottleNeverPrunesAgain) {
  PruneThrottle throttle;
  FakeClock clock;
  int prunes = 0;
  auto crash = [&](uint64_t, uint64_t) { throw std::runtime_error("crash inside"); };
  EXPECT_THROW(throttled_prune(throttle, {}, clock.fn(), crash), std::runtime_error);
  // An hour is far beyond the 30 seconds, so the refusal below comes from the exception thrown
  // inside and not from the interval.
  clock.now += std::chrono::hours(1);
  EXPECT_FALSE(throttled_prune(throttle, {}, clock.fn(), [&](uint64_t, uint64_t) { ++prunes; }));
  EXPECT_EQ(prunes, 0);
}

TEST(MaybePruneCache, WaitsTwoSecondsAndNeedsAPendingPrune) {
  FakeClock clock;
  // The first 2 seconds count from the time given here.
  AnalysisPrune context(clock.now);
  std::vector<std::pair<uint64_t, uint64_t>> prunes;
  auto prune = [&](uint64_t s, uint64_t a) {
    prunes.emplace_back(s, a);
    clock.now += std::chrono::milliseconds(700);
  };
  context.prune_pending = true;
  clock.now += std::chrono::milliseconds(1999);
  EXPECT_FALSE(maybe_prune_cache(context, clock.fn(), prune));
  EXPECT_TRUE(context.prune_pending.load());  // left for a later call

  clock.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(maybe_prune_cache(context, clock.fn(), prune));
  ASSERT_EQ(prunes.size(), 1u);
  // The test sets no limits; 2048 and 30 are the values used by maybe_prune_cache.
  EXPECT_EQ(prunes[0], (std::pair<uint64_t, uint64_t>{2048, 30}));
  EXPECT_FALSE(context.prune_pending.load());

  // Nothing pending: no prune however long it has been.
  clock.now += std::chrono::minutes(5);
  EXPECT_FALSE(maybe_prune_cache(context, clock.fn(), prune));

  // The 2 seconds count from the end of the previous prune.
  context.prune_pending = true;
  // Taken just before the prune, which then moves the clock by 700 ms; its end is therefore 700 ms
  // after this value.
  MonoTime ended = clock.now;
  EXPECT_TRUE(maybe_prune_cache(context, clock.fn(), prune));
  // 2699 ms after the start but 1999 ms after the end. Counted from the start this call would
  // prune, so the refusal shows which one is used.
  clock.now = ended + std::chrono::milliseconds(700) + std::chrono::milliseconds(1999);
  context.prune_pending = true;
  EXPECT_FALSE(maybe_prune_cache(context, clock.fn(), prune));
  clock.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(maybe_prune_cache(context, clock.fn(), prune));
}

TEST(MaybePruneCache, NeverWaitsForTheLock) {
  FakeClock clock;
  AnalysisPrune context(clock.now);
  context.prune_pending = true;
  clock.now += std::chrono::seconds(10);
  // Held by this same thread until the test ends, so a call that waited for the lock would never
  // return.
  std::lock_guard held(context.prune_lock);
  int prunes = 0;
  EXPECT_FALSE(maybe_prune_cache(context, clock.fn(), [&](uint64_t, uint64_t) { ++prunes; }));
  EXPECT_EQ(prunes, 0);
  // The request is not lost: it stays pending for a later call.
  EXPECT_TRUE(context.prune_pending.load());
}

}  // namespace
}  // namespace tarvilo
