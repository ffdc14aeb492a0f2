#include "cache/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cache/cache_root.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

using i128 = __int128;
constexpr i128 kNanos = 1'000'000'000;

i128 nanos_of(const struct timespec& t) { return static_cast<i128>(t.tv_sec) * kNanos + t.tv_nsec; }

// Byte limit of max_size_mb MiB, saturating instead of wrapping so a huge
// limit never turns into a small one.
uint64_t byte_limit(uint64_t max_size_mb) {
  constexpr uint64_t kMiB = 1'048'576;
  if (max_size_mb > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return max_size_mb * kMiB;
}

struct Candidate {
  struct timespec mtime;
  uint64_t size;
  std::string name;
};

// Entries of the folder that are prunable files, in listing order, with their
// status read without following links. False when the folder cannot be read.
bool list_prunable(int dirfd, std::vector<Candidate>& out) {
  int fd = ::dup(dirfd);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  ::rewinddir(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_prunable_name(name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), std::string(name)});
  }
  ::closedir(dir);
  return true;
}

void age_pass(int dirfd, uint64_t max_age_days, const struct timespec& now, const RemoveEntryFn& remove) {
  std::vector<Candidate> files;
  if (!list_prunable(dirfd, files)) return;
  const i128 limit = static_cast<i128>(max_age_days) * 86'400 * kNanos;
  const i128 now_ns = nanos_of(now);
  for (const auto& f : files) {
    i128 mtime = nanos_of(f.mtime);
    if (mtime > now_ns) continue;  // from the future: left to the size pass
    if (now_ns - mtime > limit) remove(dirfd, f.name.c_str());
  }
}

// A production killed between creating its temporary and the rename leaves
// the temporary behind, and no later run reuses its random name. A day is far
// longer than any production takes, so an older one is nobody's work.
void stale_temporaries_pass(int dirfd, const struct timespec& now, const RemoveEntryFn& remove) {
  int fd = ::dup(dirfd);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> stale;
  const i128 now_ns = nanos_of(now);
  while (struct dirent* e = ::readdir(dir)) {
    if (!is_cache_temporary_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now_ns - nanos_of(st.st_mtim) > kStaleTemporaryAge * kNanos) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) remove(dirfd, name.c_str());
}

void size_pass(int dirfd, uint64_t max_size_mb, const RemoveEntryFn& remove) {
  std::vector<Candidate> files;
  if (!list_prunable(dirfd, files)) return;
  uint64_t total = 0;
  for (const auto& f : files) total = (total > std::numeric_limits<uint64_t>::max() - f.size)
                                          ? std::numeric_limits<uint64_t>::max()
                                          : total + f.size;
  const uint64_t limit = byte_limit(max_size_mb);
  if (total <= limit) return;
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return nanos_of(a.mtime) < nanos_of(b.mtime);
  });
  uint64_t excess = total - limit;
  for (const auto& f : files) {
    if (excess == 0) break;
    // A file that cannot be deleted frees nothing: newer ones go instead.
    if (remove(dirfd, f.name.c_str())) excess -= std::min(excess, f.size);
  }
}

}  // namespace

bool is_prunable_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "json" || ext == "jpg" || ext == "png";
}

bool is_cache_temporary_name(std::string_view name) {
  // ".<target name>.<random>.<ext>" with ext "tmp", "etmp", "json.tmp" ...
  return name.size() > 4 && name.front() == '.' && name.ends_with("tmp") && name != "." && name != "..";
}

bool remove_entry(int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0) == 0; }

void prune_cache_dir(const fs::path& dir, uint64_t max_size_mb, uint64_t max_age_days, struct timespec now,
                     const RemoveEntryFn& remove) {
  if (max_size_mb == 0 && max_age_days == 0) return;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  if (max_age_days != 0) age_pass(dirfd, max_age_days, now, remove);
  stale_temporaries_pass(dirfd, now, remove);
  if (max_size_mb != 0) size_pass(dirfd, max_size_mb, remove);
  ::close(dirfd);
}

void prune_cache(uint64_t max_size_mb, uint64_t max_age_days) {
  fs::path dir = cache_root();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  prune_cache_dir(dir, max_size_mb, max_age_days, now);
}

Poisonable<std::optional<CacheLimits>>& current_cache_settings() {
  static auto* settings = new Poisonable<std::optional<CacheLimits>>();
  return *settings;
}

CacheLimits current_cache_limits_or_default() {
  auto guard = current_cache_settings().lock();
  if (guard && **guard) return ***guard;
  return CacheLimits{};
}

PruneThrottle& prune_throttle() {
  static auto* throttle = new PruneThrottle();
  return *throttle;
}

bool throttled_prune(PruneThrottle& throttle, const CacheLimits& limits, const MonoClockFn& clock,
                     const PruneFn& prune) {
  auto guard = throttle.last_start.lock();
  if (!guard) return false;
  MonoTime now = clock();
  if (auto& last = **guard) {
    if (now < *last || now - *last < std::chrono::seconds(30)) return false;
  }
  // Counted from the start of this prune; later callers wait on the lock and
  // then find it recent.
  **guard = now;
  prune(limits.max_size_mb, limits.max_age_days);
  return true;
}

void throttled_prune(const CacheLimits& limits) {
  throttled_prune(prune_throttle(), limits, [] { return MonoClock::now(); },
                  [](uint64_t size, uint64_t age) { prune_cache(size, age); });
}

bool maybe_prune_cache(AnalysisPrune& context, const MonoClockFn& clock, const PruneFn& prune) {
  std::unique_lock lock(context.prune_lock, std::try_to_lock);
  if (!lock.owns_lock() || context.poisoned) return false;
  MonoTime now = clock();
  if (now < context.last_prune || now - context.last_prune < std::chrono::seconds(2)) return false;
  if (!context.prune_pending.exchange(false)) return false;
  context.poisoned = true;  // stays set only when the prune throws
  prune(kAnalysisPruneSizeMb, kAnalysisPruneAgeDays);
  context.poisoned = false;
  context.last_prune = clock();
  return true;
}

void maybe_prune_cache(AnalysisPrune& context) {
  maybe_prune_cache(context, [] { return MonoClock::now(); },
                    [](uint64_t size, uint64_t age) { prune_cache(size, age); });
}

}  // namespace tarvilo
