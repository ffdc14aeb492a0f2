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

// What became of one image in the look-up pass.
enum class Pending : uint8_t {
  none,      // done (a hit, no capture time needed, or cancelled)
  cached,    // a miss: read, then stored with its stamp
  uncached,  // no full stamp: read, never stored
};

const std::optional<FileStamp>* stamp_of(const StampMap& stamps, const std::string& path) {
  auto it = stamps.find(path);
  return it != stamps.end() && it->second->has_value() ? it->second : nullptr;
}

// Pass 1, under one lock of the entries held by the caller for the whole
// pass: sort values from the stamps, capture times of the hits. The entries
// are only read here, so the pool's threads share them without a lock each.
void look_up(std::vector<ImageEntry>& images, SortKey key, const StampMap& stamps, const TakenAtEntries* entries,
             const CancelFlag& cancel, std::vector<Pending>& pending, const std::function<void()>& image_done) {
  auto each = [&](size_t i) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    ImageEntry& img = images[i];
    const std::optional<FileStamp>* stamp = stamp_of(stamps, img.path);
    if (key != SortKey::FileName && stamp && (*stamp)->modified &&
        (*stamp)->modified->seconds <= static_cast<uint64_t>(INT64_MAX)) {
      img.modified = static_cast<int64_t>((*stamp)->modified->seconds);
    }
    if (key == SortKey::TakenAt) {
      if (!stamp || !(*stamp)->modified) {
        // Without a full stamp nothing could tell a later change: not cached.
        pending[i] = Pending::uncached;
        return;
      }
      auto it = entries->find(img.path);
      if (it == entries->end() || !is_hit(it->second, **stamp)) {
        pending[i] = Pending::cached;
        return;
      }
      img.taken_at = it->second.taken_at;
    }
    if (image_done) image_done();
  };
  parallel_for_index(images.size(), each);
}

}  // namespace

Status read_taken_at_cached(std::vector<ImageEntry>& images, SortKey key, const StampMap& stamps,
                            const TakenAtCache& cache, const CancelFlag& cancel,
                            const std::function<void()>& image_done) {
  std::vector<Pending> pending(images.size(), Pending::none);
  if (key != SortKey::TakenAt) {
    look_up(images, key, stamps, nullptr, cancel, pending, image_done);
    return ok();
  }
  {
    // One lock for the whole pass instead of one per image: thousands of
    // short locks from every pool thread spent a warm listing's time in
    // futex waits. No task of the pool takes this lock, so a thread that
    // holds it while it helps with other pool work cannot wait on itself.
    auto guard = cache.entries->lock();
    if (!guard) return fail(std::string(tarvilo::texts::kPoisonedLock));
    look_up(images, key, stamps, &**guard, cancel, pending, image_done);
  }
  std::vector<size_t> misses;
  for (size_t i = 0; i < images.size(); ++i)
    if (pending[i] != Pending::none) misses.push_back(i);
  if (misses.empty()) return ok();

  // Pass 2, without the lock: other listings' look-ups must not wait on file
  // I/O. Two listings may read the same file at once; the last merge wins.
  parallel_for_index(misses.size(), [&](size_t k) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    ImageEntry& img = images[misses[k]];
    img.taken_at = read_taken_at(img.path);
    if (image_done) image_done();
  });

  // Pass 3: the new entries merged under one lock. An image skipped by a
  // cancellation is not stored (its time was never read).
  auto guard = cache.entries->lock();
  if (!guard) return fail(std::string(tarvilo::texts::kPoisonedLock));
  bool added = false;
  const bool cancelled = cancel && cancel->load();
  for (size_t i : misses) {
    if (pending[i] != Pending::cached || cancelled) continue;
    const ImageEntry& img = images[i];
    (**guard).insert_or_assign(img.path, CachedTimestamp{**stamp_of(stamps, img.path), img.taken_at});
    added = true;
  }
  if (added) cache.dirty->store(true);
  return ok();
}

}  // namespace tarvilo::browse
