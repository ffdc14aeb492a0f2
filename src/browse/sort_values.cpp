#include "browse/sort_values.h"

#include <atomic>
#include <climits>

#include "browse/capture_time.h"
#include "core/errors.h"
#include "core/parallel.h"

namespace tarvilo::browse {

namespace {

bool is_hit(const CachedTimestamp& entry, const FileStamp& stamp) {
  // Entries are stored only with a modification time, so a stored null
  // never matches.
  return entry.stamp.size == stamp.size && entry.stamp.modified && entry.stamp.modified == stamp.modified;
}

// The capture time of one image through the cache; false on a poisoned lock.
bool cached_taken_at(const std::string& path, const FileStamp& stamp, const TakenAtCache& cache,
                     std::optional<int64_t>& out) {
  {
    auto guard = cache.entries->lock();
    if (!guard) return false;
    auto it = (*guard)->find(path);
    if (it != (*guard)->end() && is_hit(it->second, stamp)) {
      out = it->second.taken_at;
      return true;
    }
  }
  // Read without the lock: other images' look-ups must not wait on file I/O.
  // Two threads may read the same file at once; the last insert wins.
  const auto taken = read_taken_at(path);
  {
    auto guard = cache.entries->lock();
    if (!guard) return false;
    (**guard).insert_or_assign(path, CachedTimestamp{stamp, taken});
  }
  cache.dirty->store(true);
  out = taken;
  return true;
}

}  // namespace

Status read_taken_at_cached(std::vector<ImageEntry>& images, SortKey key, const StampMap& stamps,
                            const TakenAtCache& cache, const CancelFlag& cancel,
                            const std::function<void()>& image_done) {
  std::atomic<bool> poisoned{false};
  parallel_for_index(images.size(), [&](size_t i) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    ImageEntry& img = images[i];
    const std::optional<FileStamp>* stamp = nullptr;
    if (auto it = stamps.find(img.path); it != stamps.end() && it->second->has_value()) stamp = it->second;
    if (key != SortKey::FileName && stamp && (*stamp)->modified &&
        (*stamp)->modified->seconds <= static_cast<uint64_t>(INT64_MAX)) {
      img.modified = static_cast<int64_t>((*stamp)->modified->seconds);
    }
    if (key == SortKey::TakenAt) {
      if (stamp && (*stamp)->modified) {
        if (!cached_taken_at(img.path, **stamp, cache, img.taken_at)) {
          poisoned = true;
          return;
        }
      } else {
        // Without a full stamp nothing could tell a later change: not cached.
        img.taken_at = read_taken_at(img.path);
      }
    }
    if (image_done) image_done();
  });
  if (poisoned) return fail(std::string(tarvilo::texts::kPoisonedLock));
  return ok();
}

}  // namespace tarvilo::browse
