// A prune reads the cache folder twice and sorts its files once. These
// measure that on folders of cache files as a scrolled library leaves them,
// against the floor of listing the folder alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cache/prune.h"

namespace {

namespace fs = std::filesystem;

// n files of 4 KiB with distinct modification times, under the limits (so
// every run measures the full scan, and nothing is deleted).
fs::path make_cache(int n) {
  fs::path dir = fs::temp_directory_path() / ("tarvilo-prune-bench-" + std::to_string(n));
  if (fs::exists(dir / "done")) return dir;
  fs::create_directories(dir);
  std::string bytes(4096, 'c');
  for (int i = 0; i < n; ++i) {
    fs::path p = dir / ("thumb-" + std::to_string(i) + (i % 2 ? ".png" : ".json"));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, bytes.data(), bytes.size());
    struct timespec t[2] = {{0, UTIME_OMIT}, {1'700'000'000 + i, 0}};
    ::futimens(fd, t);
    ::close(fd);
  }
  ::close(::open((dir / "done").c_str(), O_WRONLY | O_CREAT, 0644));
  return dir;
}

void BM_PruneNothingToDelete(benchmark::State& state) {
  fs::path dir = make_cache(static_cast<int>(state.range(0)));
  struct timespec now {1'700'000'000 + 100'000, 0};
  for (auto _ : state) tarvilo::prune_cache_dir(dir, 1'000'000, 365, now);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PruneNothingToDelete)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListFolderOnly(benchmark::State& state) {
  fs::path dir = make_cache(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    size_t n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFolderOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ThrottledPruneWithinThirtySeconds(benchmark::State& state) {
  tarvilo::PruneThrottle throttle;
  auto now = tarvilo::MonoClock::now();
  tarvilo::throttled_prune(throttle, {}, [&] { return now; }, [](uint64_t, uint64_t) {});
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvilo::throttled_prune(throttle, {}, [&] { return now; }, [](uint64_t, uint64_t) {}));
}
BENCHMARK(BM_ThrottledPruneWithinThirtySeconds);

}  // namespace

BENCHMARK_MAIN();
